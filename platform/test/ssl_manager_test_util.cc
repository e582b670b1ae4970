/*
 * Builds the working tree the TLS manager tests run in and the material they feed it. ScratchDir
 * moves the process into a fresh directory; write_profile then writes table info, static rules and
 * the profile at paths relative to it, and reset_business_resources loads that profile, so
 * ScratchDir must be constructed before either is called. Pki, make_ca, make_leaf and crl_pem make
 * an EC chain and its revocation list, and TlsPair runs a handshake entirely in memory.
 * StatHandle, prometheus_fetch and the two value readers turn the reported counters into text and
 * then numbers.
 */
#include "ssl_manager_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "field_stat2.h"
#include "vrx_business_resource.h"
#include "vrx_port_lease.h"
#include "vrx_proxy.h"

namespace fs = std::filesystem;

namespace mgr_test {

using pki_test::add_ext;
using pki_test::take_bio_text;

// The working directory belongs to the process, so the relative paths used below land inside path_
// only while this object lives.
ScratchDir::ScratchDir() : path_(dir_.path())
{
    old_cwd_ = fs::current_path();
    fs::current_path(path_);
}

// Back where it was before dir_ goes.
ScratchDir::~ScratchDir()
{
    // The error_code overload cannot throw, so a failed change back does not escape the
    // destructor.
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
}

namespace {

std::string source_dir()
{
    // Root of the shipped table info; VRX_SOURCE_DIR overrides the built-in default.
    const char *env = getenv("VRX_SOURCE_DIR");
    return env != nullptr ? env : "/work/main";
}

// Keys come out in map order: ("ssl", {{"a","1"}}) gives "[ssl]\na = 1\n".
std::string section(const std::string &name, const std::map<std::string, std::string> &keys)
{
    std::string out = "[" + name + "]\n";
    for (const auto &[k, v] : keys)
        out += k + " = " + v + "\n";
    return out;
}

} // namespace

std::string write_profile(const std::map<std::string, std::string> &ssl_keys,
                          const std::vector<std::string> &extra_tables,
                          const std::map<std::string, std::string> &key_keeper_keys)
{
    // The shipped table info carries the tables the resources register; the
    // JA3 table is the manager's.
    std::string info = read_file(source_dir() + "/resource/nork/table_info.conf");
    // Every table, fixed or added, maps to an empty rule list in the JSON.
    std::string rules = "{\"tables\":{";
    bool first = true;
    for (const std::string &t : std::vector<std::string>{"ZTQ_SECURITY_COMPILE", "ZTQ_SECURITY_SOURCE_ASN",
                                                         "ZTQ_SECURITY_DESTINATION_ASN",
                                                         "ZTQ_SECURITY_SOURCE_LOCATION",
                                                         "ZTQ_SECURITY_DESTINATION_LOCATION", "ZTQ_OBJ_SUBSCRIBER_ID"}) {
        rules += std::string(first ? "" : ",") + "\"" + t + "\":[]";
        first = false;
    }
    std::vector<std::string> plugin_tables = extra_tables;
    // Added only when the shipped info lacks it, so no duplicate line. With extra_tables {"X"}
    // both get a "plugin key=2" line and an empty rule list, X first.
    if (info.find("PXY_SSL_FINGERPRINT") == std::string::npos)
        plugin_tables.push_back("PXY_SSL_FINGERPRINT");
    for (const std::string &t : plugin_tables) {
        info += t + " plugin key=2\n";
        rules += ",\"" + t + "\":[]";
    }
    rules += "}}";
    // Relative paths, so the files land in the current directory.
    write_file("resource/nork/table_info.conf", info);
    write_file("resource/nork/static_rules.json", rules);

    std::string text = section("kafka", {{"enable", "0"}, {"KAFKA_BROKERLIST", "127.0.0.1:9092"}});
    text += section("NORK", {{"table_info", "./resource/nork/table_info.conf"},
                             {"json_cfg_file", "./resource/nork/static_rules.json"},
                             {"stat_switch", "0"},
                             {"perf_switch", "0"}});
    text += section("ssl", ssl_keys);
    text += section("key_keeper", key_keeper_keys);
    write_file("conf/vrx/vrx.conf", text);
    // Relative to the current directory; reset_business_resources loads this same path.
    return "./conf/vrx/vrx.conf";
}

bool reset_business_resources()
{
    // Destroyed before init, so the resources come from the profile just written; true only when
    // init returns 0.
    vrx_bussiness_resouce_destroy();
    return vrx_bussiness_resouce_init_from("./conf/vrx/vrx.conf", 1, nullptr) == 0;
}

// Pki owns both objects and frees them together.
Pki::~Pki()
{
    X509_free(cert);
    EVP_PKEY_free(key);
}

namespace {

// Version 3, valid from an hour ago for one day, CN only; callers set the issuer, add extensions
// and sign.
X509 *new_cert(EVP_PKEY *key, const std::string &cn, long serial)
{
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    X509_set_pubkey(cert, key);
    return cert;
}

} // namespace

std::unique_ptr<Pki> make_ca(const std::string &cn)
{
    auto ca = std::make_unique<Pki>();
    ca->key = EVP_EC_gen("P-256");
    ca->cert = new_cert(ca->key, cn, 1);
    X509_set_issuer_name(ca->cert, X509_get_subject_name(ca->cert));
    // The CA passes itself as issuer so the subject key identifier hash can be computed.
    add_ext(ca->cert, ca->cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca->cert, ca->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca->cert, ca->cert, NID_subject_key_identifier, "hash");
    X509_sign(ca->cert, ca->key, EVP_sha256());
    return ca;
}

// ca.cert is the issuer context so keyid:always can copy the CA's key identifier; the caller's
// serial is what crl_pem revokes.
std::unique_ptr<Pki> make_leaf(const Pki &ca, const std::string &host, long serial)
{
    auto leaf = std::make_unique<Pki>();
    leaf->key = EVP_EC_gen("P-256");
    leaf->cert = new_cert(leaf->key, host, serial);
    X509_set_issuer_name(leaf->cert, X509_get_subject_name(ca.cert));
    add_ext(leaf->cert, ca.cert, NID_basic_constraints, "CA:FALSE");
    add_ext(leaf->cert, ca.cert, NID_ext_key_usage, "serverAuth");
    add_ext(leaf->cert, ca.cert, NID_subject_alt_name, ("DNS:" + host).c_str());
    add_ext(leaf->cert, ca.cert, NID_authority_key_identifier, "keyid:always");
    X509_sign(leaf->cert, ca.key, EVP_sha256());
    return leaf;
}

std::string crl_pem(const Pki &ca, const std::vector<long> &revoked)
{
    X509_CRL *crl = X509_CRL_new();
    // Value 1 means a version 2 list.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.cert));
    // lastUpdate is a minute in the past and nextUpdate a day ahead.
    ASN1_TIME *now = X509_gmtime_adj(nullptr, -60);
    ASN1_TIME *next = X509_gmtime_adj(nullptr, 86400);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, next);
    for (long serial : revoked) {
        X509_REVOKED *r = X509_REVOKED_new();
        ASN1_INTEGER *s = ASN1_INTEGER_new();
        ASN1_INTEGER_set(s, serial);
        X509_REVOKED_set_serialNumber(r, s);
        X509_REVOKED_set_revocationDate(r, now);
        X509_CRL_add0_revoked(crl, r);
        // Setting the serial copies the integer, so s is freed each round; add0_revoked takes r
        // itself.
        ASN1_INTEGER_free(s);
    }
    // Sorted by serial before signing, since the signature covers the encoded list.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, ca.key, EVP_sha256());
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(bio, crl);
    std::string pem = take_bio_text(bio);
    X509_CRL_free(crl);
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    return pem;
}

TlsPair::TlsPair(const Pki &leaf, const Pki &ca, const char *sni)
{
    cctx_ = SSL_CTX_new(TLS_client_method());
    sctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(sctx_, leaf.cert);
    SSL_CTX_use_PrivateKey(sctx_, leaf.key);
    // add_extra_chain_cert takes ownership of the certificate, so the reference added here keeps
    // ca.cert valid for its Pki.
    X509_up_ref(ca.cert);
    SSL_CTX_add_extra_chain_cert(sctx_, ca.cert);
    // TLS 1.2 so that the classic master-key record exists for the key log.
    SSL_CTX_set_max_proto_version(cctx_, TLS1_2_VERSION);
    client_ = SSL_new(cctx_);
    server_ = SSL_new(sctx_);
    BIO *cbio = nullptr, *sbio = nullptr;
    // The pair links the two sides in memory; each SSL reads and writes its own end.
    BIO_new_bio_pair(&cbio, 0, &sbio, 0);
    SSL_set_bio(client_, cbio, cbio);
    SSL_set_bio(server_, sbio, sbio);
    SSL_set_connect_state(client_);
    SSL_set_accept_state(server_);
    if (sni != nullptr)
        SSL_set_tlsext_host_name(client_, sni);
    // Each round moves both sides one step, each waiting on what the other wrote; ok_ holds once
    // both return 1 in the same round, and stays false after 100 rounds.
    for (int i = 0; i < 100 && !ok_; i++) {
        int c = SSL_do_handshake(client_);
        int s = SSL_do_handshake(server_);
        ok_ = c == 1 && s == 1;
    }
}

TlsPair::~TlsPair()
{
    SSL_free(client_);
    SSL_free(server_);
    SSL_CTX_free(cctx_);
    SSL_CTX_free(sctx_);
}

// No stat thread, so nothing is written until output() calls FS_passive_output; sizeof counts each
// string's final NUL.
StatHandle::StatHandle()
{
    handle_ = FS_create_handle();
    const char out[] = "log/vrx.fs2";
    const char app[] = "vrx3a";
    int one = 1, zero = 0;
    FS_set_para(handle_, OUTPUT_DEVICE, out, sizeof out);
    FS_set_para(handle_, APP_NAME, app, sizeof app);
    FS_set_para(handle_, METRIS_FORMAT, &one, sizeof one);
    FS_set_para(handle_, PRINT_MODE, &one, sizeof one);
    FS_set_para(handle_, CREATE_THREAD, &zero, sizeof zero);
    FS_start(handle_);
    // Every StatHandle points g_vrx_proxy at this one static proxy carrying its handle; the
    // destructor clears the handle before stopping it.
    static struct vrx_proxy proxy;
    proxy.fs_handle = handle_;
    g_vrx_proxy = &proxy;
}

StatHandle::~StatHandle()
{
    g_vrx_proxy->fs_handle = nullptr;
    FS_stop(&handle_);
}

std::string StatHandle::output()
{
    FS_passive_output(handle_);
    return read_file("log/vrx.fs2");
}

namespace {

const char kPromPath[] = "/vrx_prometheus";

} // namespace

int prometheus_port()
{
    // The endpoint serves until the process ends; so does the reservation.
    static vrx_test_support::PortLease reserved;
    // Runs once; the lease keeps the port reserved, and a setup failure caches 0, so later calls
    // never retry.
    static int port = [] {
        int p = reserved.port();
        if (FS_library_set_prometheus_bind("127.0.0.1") != 0 ||
            FS_library_set_prometheus_port(static_cast<unsigned short>(p)) != 0 ||
            FS_library_set_prometheus_url_path(kPromPath) != 0 || FS_library_init() != 0)
            return 0;
        return p;
    }();
    return port;
}

std::string prometheus_fetch()
{
    int port = prometheus_port();
    if (port == 0)
        return "";
    // Non-blocking, with connect's result unchecked; polling for POLLOUT waits until the
    // connection is writable.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    std::string req = std::string("GET ") + kPromPath + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string reply;
    size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // Waits for writability until the whole request is sent, then for data.
        pollfd p{fd, static_cast<short>(sent < req.size() ? POLLOUT : POLLIN), 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        if (sent < req.size()) {
            ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (n < 0)
                break;
            sent += static_cast<size_t>(n);
            continue;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // 0 means the server closed after its HTTP/1.0 reply.
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // The body follows the first blank line; "" when the headers never ended.
    size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

namespace {

// The first word must equal name exactly and the second is read as a number: "requests 42" gives
// 42, an absent name -1.
double line_value(const std::string &text, const std::string &name, bool prometheus)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first != name)
            continue;
        std::string value;
        words >> value;
        char *end = nullptr;
        double v = strtod(value.c_str(), &end);
        // Any parsed prefix counts, so "12ms" gives 12.
        if (end != value.c_str())
            return v;
        // In Prometheus text the first matching line decides, so an unreadable value gives -1;
        // table text keeps looking at later lines.
        if (prometheus)
            return -1;
    }
    return -1;
}

} // namespace

double table_value(const std::string &table, const std::string &name)
{
    return line_value(table, name, false);
}

double prometheus_value(const std::string &body, const std::string &metric)
{
    return line_value(body, metric, true);
}

} // namespace mgr_test
