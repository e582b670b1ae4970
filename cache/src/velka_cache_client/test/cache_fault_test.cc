// The client against a store that misbehaves (errors, broken XML, silence,
// redirections, nobody listening) and against one that records requests,
// to check what goes on the wire: multipart steps and request signatures.
#include <gtest/gtest.h>

#include <dirent.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "cache_client_fixture.h"
#include "fake_store.h"
#include "vrx_port_lease.h"
#include "velka_cache_internal.h"

namespace cache_test {
namespace {

using vrx_test_support::PortLease;
using vrx_test_support::TempDir;

// Unit for the sizes below: one MiB is 1048576 bytes, so 5 * kMiB is 5242880, the length that
// shows up in the expected ETag of a full part.
constexpr size_t kMiB = 1024 * 1024;

std::map<std::string, std::string> keys_at(int port, std::map<std::string, std::string> more = {})
{
    std::map<std::string, std::string> k = {{"CACHE_BUCKET_NAME", "vb"},
                                            {"MINIO_IP_LIST", "127.0.0.1"},
                                            {"MINIO_LISTEN_PORT", std::to_string(port)}};
    for (const auto &[a, b] : more)
        k[a] = b;
    return k;
}

// A store that does multipart uploads the way S3 does, with its header
// names in lower case, and keeps nothing.
std::string s3_like(const Request &r)
{
    // The upload id contains '+' and '/' so the tests can check that the client percent-encodes it
    // in later targets.
    if (r.method == "POST" && r.target.find("?uploads") != std::string::npos)
        return http_response(200, "<?xml version=\"1.0\"?><InitiateMultipartUploadResult><UploadId>up+id/1"
                                  "</UploadId></InitiateMultipartUploadResult>");
    // Each part's ETag carries the part's body size, so the completion XML shows which part had
    // which length. The header name is lower case, so the client must match header names without
    // regard to case.
    if (r.method == "PUT" && r.target.find("partNumber=") != std::string::npos)
        return http_response(200, "", "etag: \"part-" + std::to_string(r.body.size()) + "\"\r\n");
    // Reads get a body with an Expires far in the future and a metadata header.
    if (r.method == "GET")
        return http_response(200, "body", "Expires: Thu, 01 Jan 2099 00:00:00 GMT\r\nx-amz-meta-lm: 1\r\n");
    return http_response(200, "");
}

// The 10485860 bytes (2 * 5 MiB + 100), fed in 1 MiB slices, are expected to become parts of 5
// MiB, 5 MiB and 100 bytes, between one initiating POST and one completing POST.
TEST(CacheFaults, MultipartStepsOnTheWireWithCaseBlindETags)
{
    TempDir dir("vcache-mp");
    FakeStore store(s3_like);
    Cache cache(dir.path(), keys_at(store.port()));
    ASSERT_TRUE(cache.ok());
    std::string data = pattern(2 * 5 * kMiB + 100, 1);
    auto put = cache.put_stream("mp-object", data, kMiB);
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->successes, 1) << put->fail_text;
    auto reqs = store.requests();
    // Five requests: the initiation, three part PUTs and the completion.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_NE(reqs[0].headers.count("x-amz-meta-lm"), 0u) << "the object's headers go with the initiation";
    // "up+id/1" appears as up%2Bid%2F1, with '+' and '/' percent-encoded.
    EXPECT_NE(reqs[1].target.find("?partNumber=1&uploadId=up%2Bid%2F1"), std::string::npos) << reqs[1].target;
    EXPECT_EQ(reqs[1].body.size(), 5 * kMiB);
    EXPECT_NE(reqs[2].target.find("?partNumber=2&"), std::string::npos);
    EXPECT_EQ(reqs[3].body.size(), 100u);
    EXPECT_EQ(reqs[1].body + reqs[2].body + reqs[3].body, data);
    EXPECT_EQ(reqs[4].method, "POST");
    EXPECT_NE(reqs[4].target.find("?uploadId=up%2Bid%2F1"), std::string::npos);
    const std::string &xml = reqs[4].body;
    // The completion lists parts in order: part 1 (ETag built from 5242880 bytes) comes before
    // part 3 (ETag built from 100 bytes).
    EXPECT_LT(xml.find("<ETag>\"part-5242880\"</ETag><PartNumber>1</PartNumber>"),
              xml.find("<ETag>\"part-100\"</ETag><PartNumber>3</PartNumber>"));
    EXPECT_EQ(reqs[4].headers["content-type"], "application/xml");
}

// Two 5 MiB blocks are written, then the update is cancelled. The store must then see a DELETE for
// the same upload id, and the caller gets the cancellation text.
TEST(CacheFaults, CancelAfterTwoPartsAbortsTheUploadAtTheStore)
{
    TempDir dir("vcache-abort");
    FakeStore store(s3_like);
    Cache cache(dir.path(), keys_at(store.port()));
    Recorder r;
    velka_cache_meta_put meta = {};
    meta.url = "half";
    velka_cache_ctx *ctx = velka_cache_update_start(cache.inst(), r.future(), &meta);
    ASSERT_NE(ctx, nullptr);
    std::string block = pattern(5 * kMiB, 2);
    velka_cache_update_frag_data(ctx, block.data(), block.size());
    velka_cache_update_frag_data(ctx, block.data(), block.size());
    // Waits until the initiation and both parts have arrived and no HTTP session is busy. This
    // makes the abort the only request that can follow the cancel, so it is always request 3.
    ASSERT_TRUE(cache.loop().run_until([&] { return store.requests().size() == 3 && cache.stats().session_http == 0; }));
    velka_cache_update_cancel(ctx);
    ASSERT_TRUE(cache.loop().run_until([&] { return r.done(); }));
    EXPECT_EQ(r.fail_text, "update was canceled");
    auto reqs = store.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[3].method, "DELETE");
    EXPECT_NE(reqs[3].target.find("?uploadId=up%2Bid%2F1"), std::string::npos);
}

// For each kind of bad store, get, streamed put, delete and multi-delete each end with exactly one
// failure, and nothing is left in memory or in an open session.
TEST(CacheFaults, EveryOperationFailsWithItsErrorOnBadReplies)
{
    TempDir dir("vcache-bad");
    struct Case {
        const char *what;
        std::function<std::string(const Request &)> reply;
        // Set as MAX_CURL_TRANSFER_TIMEOUT_S. The silent store uses 1, so its requests are cut off
        // after a second instead of waiting on a reply that never comes.
        int timeout_s;
    } cases[] = {
        {"500", [](const Request &) { return http_response(500, "<Error/>"); }, 0},
        {"broken XML", [](const Request &) { return http_response(200, "<InitiateMultipartUploadResult><Upl"); }, 0},
        {"silence", [](const Request &) { return std::string(); }, 1},
        {"redirect",
         [](const Request &) { return http_response(301, "", "Location: http://127.0.0.1:1/elsewhere\r\n"); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeStore store(c.reply);
        // A new store and client for each case, because the store's reply function is fixed when
        // it is built.
        Cache cache(dir.path(), keys_at(store.port(), {{"MAX_CURL_TRANSFER_TIMEOUT_S", std::to_string(c.timeout_s)}}));
        ASSERT_TRUE(cache.ok());
        auto got = cache.get("k");
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->failures, 1);
        EXPECT_FALSE(got->has(RESULT_TYPE_END));
        // One byte over 5 MiB, so the put goes through the multipart initiation, whose reply must
        // be parsed as XML.
        auto put = cache.put_stream("k", pattern(5 * kMiB + 1, 5), kMiB);
        ASSERT_NE(put, nullptr);
        EXPECT_EQ(put->failures, 1);
        Recorder del, multi;
        const char *keys[] = {"k"};
        ASSERT_EQ(velka_cache_delete_object(cache.inst(), del.future(), "k", nullptr, nullptr), 0);
        ASSERT_EQ(velka_cache_multi_delete(cache.inst(), multi.future(), keys, 1), 0);
        ASSERT_TRUE(cache.loop().run_until([&] { return del.done() && multi.done(); }));
        // Broken XML only hurts the replies that must be XML.
        bool xml_case = std::string(c.what) == "broken XML";
        // A 200 reply satisfies a plain delete even when its body is not XML, so only the other
        // cases fail it. Multi-delete needs an XML result, so it fails in every case.
        EXPECT_EQ(del.failures, xml_case ? 0 : 1);
        EXPECT_EQ(multi.failures, 1);
        auto s = cache.stats();
        EXPECT_EQ(s.memory_used, 0);
        EXPECT_EQ(s.session_http, 0);
        for (const auto &r : store.requests())
            EXPECT_NE(r.target.find("elsewhere"), 0u) << "a redirection was followed";
    }
}

// Counts the entries in /proc/self/fd. The count includes "." and ".." and the descriptor of the
// listing itself, so only differences between two calls are meaningful.
int __open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

// No server answers on the leased port, so every request fails to connect. The test checks that
// thousands of failures each complete once and keep no descriptors, memory or sessions.
TEST(CacheFaults, ThousandsOfOperationsAgainstADownStoreAllCompleteAndLeakNothing)
{
    TempDir dir("vcache-down");
    PortLease nobody;
    Cache cache(dir.path(), keys_at(nobody.port()));
    ASSERT_TRUE(cache.ok());
    // Even indexes fetch and odd indexes upload once. Each operation is awaited until its single
    // failure before the next starts, so at most one is in flight.
    auto round = [&](int n) {
        std::vector<std::unique_ptr<Recorder>> rs;
        for (int i = 0; i < n; i++) {
            rs.push_back(std::make_unique<Recorder>());
            velka_cache_meta_get meta = {"k", 0, 0};
            if (i % 2 == 0) {
                ASSERT_EQ(velka_cache_fetch_object(cache.inst(), rs.back()->future(), &meta, OBJECT_IN_UNKNOWN), 0);
            } else {
                velka_cache_meta_put put = {};
                put.url = "k";
                ASSERT_EQ(velka_cache_upload_once_data(cache.inst(), rs.back()->future(), 0, const_cast<char *>("x"), 1,
                                                       &put, nullptr, 0),
                          0);
            }
            ASSERT_TRUE(cache.loop().run_until([&] { return rs.back()->failures == 1; }));
        }
    };
    // A first round of 100 lets lazily opened descriptors settle before the baseline is taken. The
    // 2000 further operations may then add at most 2.
    round(100);
    int fds = __open_fds();
    round(2000);
    EXPECT_LE(__open_fds(), fds + 2);
    auto s = cache.stats();
    // 100 + 2000 operations, half at even indexes: 50 + 1000 = 1050 failed fetches. The odd
    // indexes give the same 1050 failed puts.
    EXPECT_EQ(s.get_err_http, 1050);
    EXPECT_EQ(s.put_err_http, 1050);
    EXPECT_EQ(s.session_http, 0);
    EXPECT_EQ(s.memory_used, 0);
}

// The store never answers, so two fetches hold both sessions allowed by MAX_CURL_SESSION_NUM 2.
// The third is refused on the spot: the call returns -1, the last error is CACHE_OUTOF_SESSION,
// the drop is counted, and its future is never called.
TEST(CacheFaults, LimitsRefuseUpFront)
{
    TempDir dir("vcache-limits");
    FakeStore store([](const Request &) { return std::string(); }); // holds every request
    Cache cache(dir.path(), keys_at(store.port(), {{"MAX_CURL_SESSION_NUM", "2"}}));
    std::vector<std::unique_ptr<Recorder>> rs;
    velka_cache_meta_get meta = {"k", 0, 0};
    for (int i = 0; i < 2; i++) {
        rs.push_back(std::make_unique<Recorder>());
        EXPECT_EQ(velka_cache_fetch_object(cache.inst(), rs.back()->future(), &meta, OBJECT_IN_UNKNOWN), 0);
    }
    Recorder refused;
    EXPECT_EQ(velka_cache_fetch_object(cache.inst(), refused.future(), &meta, OBJECT_IN_UNKNOWN), -1);
    EXPECT_EQ(velka_cache_get_last_error(cache.inst()), CACHE_OUTOF_SESSION);
    EXPECT_EQ(cache.stats().totaldrop_num, 1);
    EXPECT_FALSE(refused.done());
}

// --- request signing -------------------------------------------------------

std::string __hex(const unsigned char *p, size_t n)
{
    // Each byte becomes two lower-case hex digits, high nibble first; for example, 0xA3 gives
    // "a3".
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string __hmac(const std::string &key, const std::string &data)
{
    // HMAC-SHA256 yields 32 bytes; `len` receives the actual length written.
    unsigned char out[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
         data.size(), out, &len);
    return std::string(reinterpret_cast<char *>(out), len);
}

// Returns the text after "name=" up to the next comma or space, or to the end; returns "" if the
// name is absent. For example, in "Credential=K/s, Signature=ab", Credential gives "K/s" and
// Signature gives "ab".
std::string __field(const std::string &auth, const std::string &name)
{
    size_t b = auth.find(name + "=");
    if (b == std::string::npos)
        return "";
    b += name.size() + 1;
    size_t e = auth.find_first_of(", ", b);
    return auth.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// The AWS Signature Version 4 of a captured request, computed here from
// the request as it arrived.
std::string __expected_signature(const Request &r, const std::string &secret, const std::string &region)
{
    // Rebuilds the signature from what arrived on the wire. The headers are taken by their
    // lower-case names, and the list of signed headers is read from the Authorization header
    // itself.
    std::string auth = r.headers.at("authorization");
    std::string credential = __field(auth, "Credential"), signed_headers = __field(auth, "SignedHeaders");
    std::string amz_date = r.headers.at("x-amz-date");
    // The first eight characters of x-amz-date are its calendar-day part, which is used in the
    // scope and the key.
    std::string date = amz_date.substr(0, 8);
    std::string path = r.target.substr(0, r.target.find('?'));
    std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
    std::vector<std::string> params;
    std::stringstream qs(query);
    // A parameter without '=' gets one appended, so "uploads" becomes "uploads=". Values are used
    // as already encoded, and the list is then sorted byte-wise.
    for (std::string p; std::getline(qs, p, '&');)
        params.push_back(p.find('=') == std::string::npos ? p + "=" : p);
    std::sort(params.begin(), params.end());
    std::string canonical_query;
    for (const auto &p : params)
        canonical_query += (canonical_query.empty() ? "" : "&") + p;
    std::string canonical_headers;
    std::stringstream hs(signed_headers);
    // Each signed header contributes "name:value\n" using the received value; `at` throws if a
    // signed header did not arrive.
    for (std::string h; std::getline(hs, h, ';');)
        canonical_headers += h + ":" + r.headers.at(h) + "\n";
    // The lone "\n" after the header block gives the blank line that ends it; the payload hash is
    // the one the client sent.
    std::string canonical = r.method + "\n" + path + "\n" + canonical_query + "\n" + canonical_headers + "\n" +
                            signed_headers + "\n" + r.headers.at("x-amz-content-sha256");
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char *>(canonical.data()), canonical.size(), digest);
    std::string scope = date + "/" + region + "/s3/aws4_request";
    std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + __hex(digest, 32);
    // The signing key is chained through the day, the region, the service "s3" and the terminator
    // "aws4_request", starting from "AWS4" followed by the secret.
    std::string key = __hmac(__hmac(__hmac(__hmac("AWS4" + secret, date), region), "s3"), "aws4_request");
    std::string sig = __hmac(key, to_sign);
    // Also checks, as a side effect, that the credential is the access key followed by the scope.
    EXPECT_EQ(credential, "VKACCESS/" + scope);
    return __hex(reinterpret_cast<const unsigned char *>(sig.data()), sig.size());
}

// Covers a multipart put (5 MiB + 10 bytes gives two parts), a one-shot put, a get and a
// multi-delete. That is 4 + 1 + 1 + 1 = 7 requests at least, and every one must carry a matching
// SigV4 signature.
TEST(CacheSigning, EveryRequestCarriesAValidSignatureAndTheSecretStaysOutOfLogs)
{
    TempDir dir("vcache-sign");
    const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    vrx_test_support::write_file(dir.file("s3.secret"), secret + "\n");
    chmod(dir.file("s3.secret").c_str(), 0600);
    FakeStore store(s3_like);
    Cache cache(dir.path(), keys_at(store.port(), {{"CACHE_S3_ACCESS_KEY", "VKACCESS"},
                                                   {"CACHE_S3_SECRET_FILE", dir.file("s3.secret")},
                                                   {"CACHE_S3_REGION", "eu-west-3"}}));
    ASSERT_TRUE(cache.ok());
    EXPECT_EQ(cache.put_stream("signed", pattern(5 * kMiB + 10, 4), kMiB)->successes, 1);
    EXPECT_EQ(cache.put_once("signed-small", "abc")->successes, 1);
    EXPECT_TRUE(cache.get("signed")->has(RESULT_TYPE_END));
    Recorder multi;
    const char *keys[] = {"a", "b"};
    velka_cache_multi_delete(cache.inst(), multi.future(), keys, 2);
    ASSERT_TRUE(cache.loop().run_until([&] { return multi.done(); }));
    auto reqs = store.requests();
    ASSERT_GE(reqs.size(), 7u);
    for (const auto &r : reqs) {
        SCOPED_TRACE(r.method + " " + r.target);
        ASSERT_EQ(r.headers.count("authorization"), 1u);
        ASSERT_EQ(r.headers.count("x-amz-date"), 1u);
        ASSERT_EQ(r.headers.count("x-amz-content-sha256"), 1u) << r.headers.at("authorization");
        EXPECT_EQ(r.headers.at("authorization").rfind("AWS4-HMAC-SHA256 ", 0), 0u);
        EXPECT_EQ(__field(r.headers.at("authorization"), "Signature"), __expected_signature(r, secret, "eu-west-3"));
    }
    // The secret read from the file must not appear anywhere in the captured log.
    EXPECT_EQ(log_text().find(secret), std::string::npos);

    // Without a key nothing is signed.
    FakeStore plain(s3_like);
    // Same directory, but with no access key configured: requests go out without an Authorization
    // header.
    Cache unsigned_cache(dir.path(), keys_at(plain.port()));
    EXPECT_TRUE(unsigned_cache.get("x")->has(RESULT_TYPE_END));
    EXPECT_EQ(plain.requests().at(0).headers.count("authorization"), 0u);
}

} // namespace
} // namespace cache_test

namespace cache_test {
namespace {

// With LOG_FSSTAT_TRIG on and an interval of 1, the client writes a statistics table to the given
// file. The test waits until it shows three gets received and one put succeeded.
TEST(CacheStatistics, PeriodicFieldsCountWhatHappened)
{
    TempDir dir("vcache-stat");
    FakeStore store(s3_like);
    std::string file = dir.file("velkacache_fsstat.log");
    Cache cache(dir.path(), keys_at(store.port(), {{"LOG_FSSTAT_TRIG", "1"},
                                                   {"LOG_FSSTAT_INTERVAL", "1"},
                                                   {"LOG_FSSTAT_FILEPATH", file}}));
    ASSERT_TRUE(cache.ok());
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(cache.get("k" + std::to_string(i))->has(RESULT_TYPE_END));
    EXPECT_EQ(cache.put_once("p", "abc")->successes, 1);
    // The instance's timer adds what changed each second; the handle writes
    // its table every two.
    auto line_of = [&](const std::string &name) {
        std::string text = vrx_test_support::read_file(file);
        size_t at = text.find(name + " ");
        // Returns the line starting at the first "name " up to the newline. If there is no
        // newline, the length npos - at takes the rest of the text.
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    bool seen = cache.loop().run_until(
        [&] {
            std::string get = line_of("GET_RECV"), put = line_of("PUT_S_TOTAL");
            return get.find(" 3") != std::string::npos && put.find(" 1") != std::string::npos;
        },
        20000);
    EXPECT_TRUE(seen) << vrx_test_support::read_file(file);
    EXPECT_NE(line_of("SESSION_HTTP"), "");
    EXPECT_NE(vrx_test_support::read_file(file).find("length(bytes)"), std::string::npos);
}

} // namespace
} // namespace cache_test
