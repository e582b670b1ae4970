// The client's parameters: every key read once, validated, and the shared
// load-balancer handle and redis seed list made from them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "field_stat2.h"
#include "vexo_log.h"
#include "vexo_profile.h"
#include "velka_cache_internal.h"

// Inserts the file name and line as the first two arguments, so every format passed in must begin
// with "%s:%d, " for its remaining arguments to line up.
#define VC_FATAL(log, fmt, ...)                                                                                   \
    Vexo_runtime_log((log), VEXO_LOG_FATAL, VELKA_LOG_MODULE, fmt, VELKA_CLIENT_SRC, __LINE__, ##__VA_ARGS__)

// Defined in the statistics file. velka_cache_parameter_new runs it as its last step.
bool vc_stat_setup(velka_cache_parameter *p, const char *profile, const char *section);

namespace {

// Accepts one to three decimal digits with a value of at most 255. "007" gives 7, while "256" and
// "" are refused.
bool __parse_octet(const std::string &s, unsigned *out)
{
    if (s.empty() || s.size() > 3)
        return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255)
        return false;
    *out = v;
    return true;
}

// "a.b.c.d" or "a.b.c.d-e" (last octets d to e); false for anything else.
bool __expand_item(const std::string &item, std::vector<std::string> *out)
{
    std::string addr = item, last_text;
    size_t dash = item.find('-');
    if (dash != std::string::npos) {
        addr = item.substr(0, dash);
        last_text = item.substr(dash + 1);
    }
    unsigned o[4];
    size_t pos = 0;
    for (int i = 0; i < 4; i++) {
        size_t dot = i < 3 ? addr.find('.', pos) : addr.size();
        if (dot == std::string::npos || !__parse_octet(addr.substr(pos, dot - pos), &o[i]))
            return false;
        pos = dot + 1;
    }
    unsigned last = o[3];
    if (dash != std::string::npos && (!__parse_octet(last_text, &last) || last < o[3]))
        return false;
    // last is at most 255, so this unsigned loop always ends.
    for (unsigned d = o[3]; d <= last; d++)
        out->push_back(std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
                       std::to_string(d));
    return true;
}

// At most five digits, so atoi cannot overflow. 0 and anything above 65535 are refused.
bool __parse_port(const std::string &s, unsigned *out)
{
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned v = static_cast<unsigned>(atoi(s.c_str()));
    if (v == 0 || v > 65535)
        return false;
    *out = v;
    return true;
}

// A secret from a file that only its owner may read: the profile never
// holds it, and a file others can read is refused rather than used.
int __read_secret(const std::string &path, std::string *out)
{
    // O_NOFOLLOW refuses a symbolic link as the final path component. fstat on the open descriptor
    // checks the same file that is then read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    struct stat st;
    // Returns -1 for a file that can't be opened or examined, isn't a regular file, or is over
    // 4096 bytes. It returns -2 only when a group or other permission bit is set.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) {
        close(fd);
        return -1;
    }
    if ((st.st_mode & 077) != 0) {
        close(fd);
        return -2;
    }
    char buf[4097];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n < 0)
        return -1;
    out->assign(buf, static_cast<size_t>(n));
    // Trailing CR and LF are stripped, so a file holding only line ends counts as unreadable (-1).
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r'))
        out->pop_back();
    return out->empty() ? -1 : 0;
}

// A missing or empty path key means there is no secret: the function returns true and leaves out
// unchanged. Otherwise it returns true only when the file was read, and it logs a separate message
// for a file whose permissions are too open.
bool __load_secret(const char *profile, const char *section, const char *key, std::string *out, void *log)
{
    char path[512];
    Vexo_prof_load_string(profile, section, key, path, sizeof(path), "");
    if (path[0] == '\0')
        return true;
    int rv = __read_secret(path, out);
    if (rv == -2)
        VC_FATAL(log, "%s:%d, Load config %s [%s] %s %s must be readable by its owner only.", profile, section, key,
                 path);
    else if (rv < 0)
        VC_FATAL(log, "%s:%d, Load config %s [%s] %s %s cannot be read.", profile, section, key, path);
    return rv == 0;
}

// Reads the plain keys with their defaults; nothing is validated here, and the range checks happen
// in velka_cache_parameter_new. The one text buffer is reused for both string keys.
void __load_basics(velka_cache_parameter *p, const char *profile, const char *section)
{
    Vexo_prof_load_uint(profile, section, "MAX_CONNECTION_PER_HOST", &p->max_conns_per_host, 1);
    Vexo_prof_load_uint(profile, section, "MAX_CNNT_PIPELINE_NUM", &p->max_pipeline, 20);
    Vexo_prof_load_uint(profile, section, "MAX_CURL_TRANSFER_TIMEOUT_S", &p->transfer_timeout_s, 0);
    Vexo_prof_load_uint(profile, section, "MAX_CURL_SESSION_NUM", &p->max_sessions, 100);
    Vexo_prof_load_uint(profile, section, "MAX_USED_MEMORY_SIZE_MB", &p->max_memory_mb, 5120);
    Vexo_prof_load_uint(profile, section, "CACHE_OBJECT_KEY_HASH_SWITCH", &p->hash_key, 1);
    Vexo_prof_load_uint(profile, section, "CACHE_UPLOAD_BLOCK_SIZE", &p->block_size, 5242880);
    Vexo_prof_load_uint(profile, section, "CACHE_DEFAULT_TTL_SECOND", &p->default_ttl, 604800);
    Vexo_prof_load_string(profile, section, "DROVOLB_TOPIC", p->lb_topic, sizeof(p->lb_topic), "VELKA_CACHE_PRODUCER");
    Vexo_prof_load_string(profile, section, "DROVOLB_DATACENTER", p->lb_datacenter, sizeof(p->lb_datacenter), "");
    Vexo_prof_load_uint(profile, section, "DROVOLB_OVERRIDE", &p->lb_override, 1);
    Vexo_prof_load_uint(profile, section, "DROVOLB_HEALTH_PORT", &p->lb_health_port, 52100);
    Vexo_prof_load_string(profile, section, "DROVOLB_GROUP", p->lb_group, sizeof(p->lb_group), "MINIO_GROUP");
    Vexo_prof_load_uint(profile, section, "MINIO_LISTEN_PORT", &p->minio_port, 9000);
    Vexo_prof_load_int(profile, section, "CACHE_STORE_OBJECT_WAY", &p->store_way, 0);
    Vexo_prof_load_uint(profile, section, "REDIS_CACHE_OBJECT_SIZE", &p->redis_object_size, 10240);
    char text[256];
    Vexo_prof_load_string(profile, section, "CACHE_S3_ACCESS_KEY", text, sizeof(text), "");
    p->s3_access_key = text;
    Vexo_prof_load_string(profile, section, "CACHE_S3_REGION", text, sizeof(text), "us-east-1");
    p->s3_region = text;
}

// Needs minio_list already loaded, since it is passed as the server list. On a failed create or
// init it returns false, and any handle made is released later by __parameter_free.
bool __setup_lb(velka_cache_parameter *p)
{
    p->lb = drovoLB_create(p->lb_topic, p->lb_group, DROVOLB_PRODUCER);
    if (p->lb == nullptr) {
        VC_FATAL(p->log, "%s:%d, drovoLB_create failed.\n");
        return false;
    }
    drovoLB_set_opt(p->lb, DROVOLB_OPT_HEALTH_PORT, &p->lb_health_port, sizeof(unsigned));
    drovoLB_set_opt(p->lb, DROVOLB_OPT_OVERRIDE, &p->lb_override, sizeof(unsigned));
    // The datacenter option is set only when the key gave a non-empty value.
    if (p->lb_datacenter[0] != '\0')
        drovoLB_set_opt(p->lb, DROVOLB_OPT_DATACENTER, p->lb_datacenter, sizeof(p->lb_datacenter));
    drovoLB_set_opt(p->lb, DROVOLB_OPT_SERVER_LIST, p->minio_list, sizeof(p->minio_list));
    drovoLB_set_opt(p->lb, DROVOLB_OPT_SERVER_PORT, &p->minio_port, sizeof(unsigned));
    if (drovoLB_init(p->lb) != 0) {
        VC_FATAL(p->log, "%s:%d, drovoLB_init group %s failed.\n", p->lb_group);
        return false;
    }
    return true;
}

// Both keys are required, because the null default makes a missing key a failure. List items are
// separated by ';' and trimmed of spaces and tabs. Items that don't parse are dropped, and only an
// empty result fails.
bool __setup_redis(velka_cache_parameter *p, const char *profile, const char *section)
{
    char ip_list[512], port_range[256];
    if (Vexo_prof_load_string(profile, section, "REDIS_CLUSTER_IP_LIST", ip_list, sizeof(ip_list), nullptr) != 0) {
        VC_FATAL(p->log, "%s:%d, Load config %s [%s] REDIS_CLUSTER_IP_LIST not found.", profile, section);
        return false;
    }
    if (Vexo_prof_load_string(profile, section, "REDIS_CLUSTER_PORT_RANGE", port_range, sizeof(port_range), nullptr) !=
        0) {
        VC_FATAL(p->log, "%s:%d, Load config %s [%s] REDIS_CLUSTER_PORT_RANGE not found.", profile, section);
        return false;
    }
    std::vector<std::string> addrs;
    std::string list = ip_list;
    size_t start = 0;
    while (start <= list.size()) {
        size_t semi = list.find(';', start);
        std::string item = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.erase(0, 1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.pop_back();
        if (!item.empty())
            __expand_item(item, &addrs); // items that are not an address or a range are skipped
        // Breaking when no ';' is left makes the last item, even an empty one after a trailing
        // ';', the final pass.
        if (semi == std::string::npos)
            break;
        start = semi + 1;
    }
    if (addrs.empty()) {
        VC_FATAL(p->log, "%s:%d, decode REDIS_CLUSTER_IP_LIST %s failed.", ip_list);
        return false;
    }
    // For example, "7000-7005" sets first to 7000 and last to 7005, "7000" alone sets only first,
    // and "7005-7000" fails. The range is checked, but only first is used.
    std::string range = port_range;
    size_t dash = range.find('-');
    unsigned first = 0, last = 0;
    if (!__parse_port(range.substr(0, dash), &first) ||
        (dash != std::string::npos && (!__parse_port(range.substr(dash + 1), &last) || last < first))) {
        VC_FATAL(p->log, "%s:%d, decode REDIS_CLUSTER_PORT_RANGE %s failed.", port_range);
        return false;
    }
    // Every address is used with the first port of the range.
    for (const auto &a : addrs) {
        std::string seed = a + ":" + std::to_string(first);
        p->redis_seeds += (p->redis_seeds.empty() ? "" : ",") + seed;
        if (p->redis_first_seed.empty())
            p->redis_first_seed = seed;
    }
    // Checked here, so it applies only to store ways that use redis.
    if (p->redis_object_size >= p->block_size) {
        VC_FATAL(p->log, "%s:%d, Load config %s [%s] REDIS_CACHE_OBJECT_SIZE must be smaller than CACHE_UPLOAD_BLOCK_SIZE.",
                 profile, section);
        return false;
    }
    // The password file is optional; an unset key leaves redis_password empty.
    return __load_secret(profile, section, "REDIS_PASSWORD_FILE", &p->redis_password, p->log);
}

// Shared by the unique_ptr in velka_cache_parameter_new and by velka_cache_parameter_free, so a
// half-built parameter is released the same way as a complete one.
void __parameter_free(velka_cache_parameter *p)
{
    if (p == nullptr)
        return;
    drovoLB_destroy(p->lb);
    if (p->fs_handle != nullptr)
        FS_stop(&p->fs_handle);
    delete p;
}

} // namespace

// The steps run in this order because later ones need earlier results. The basics supply
// block_size and store_way, MINIO_IP_LIST must come before the load balancer, and redis is set up
// only when the store way needs it. Any failure logs and returns null, and the unique_ptr frees
// what was built. On success the caller owns the result and frees it with
// velka_cache_parameter_free.
extern "C" struct velka_cache_parameter *velka_cache_parameter_new(const char *profile, const char *section, void *log)
{
    if (profile == nullptr || section == nullptr)
        return nullptr;
    std::unique_ptr<velka_cache_parameter, void (*)(velka_cache_parameter *)> p(new velka_cache_parameter,
                                                                               __parameter_free);
    p->log = log;
    __load_basics(p.get(), profile, section);
    if (Vexo_prof_load_string(profile, section, "CACHE_BUCKET_NAME", p->bucket, sizeof(p->bucket), nullptr) != 0 ||
        p->bucket[0] == '\0') {
        VC_FATAL(log, "%s:%d, Load config %s [%s] CACHE_BUCKET_NAME not found.\n", profile, section);
        return nullptr;
    }
    // A value of exactly 5242880 passes this check.
    if (p->block_size < 5242880) {
        VC_FATAL(log, "%s:%d, Load config %s [%s] CACHE_UPLOAD_BLOCK_SIZE too small, must bigger than 5242880(5MB).\n",
                 profile, section);
        return nullptr;
    }
    if (p->default_ttl < 60) {
        VC_FATAL(log, "%s:%d, Load config %s [%s] CACHE_DEFAULT_TTL_SECOND too small, must bigger than 60s.\n", profile,
                 section);
        return nullptr;
    }
    if (Vexo_prof_load_string(profile, section, "MINIO_IP_LIST", p->minio_list, sizeof(p->minio_list), nullptr) != 0) {
        VC_FATAL(log, "%s:%d, Load config %s [%s] MINIO_BROKERS_LIST not found.", profile, section);
        return nullptr;
    }
    if (!__setup_lb(p.get()))
        return nullptr;
    // The store way must be one of the three named values; any other value fails even after the
    // load balancer is running.
    if (p->store_way != CACHE_ALL_HOS && p->store_way != CACHE_META_REDIS && p->store_way != CACHE_SMALL_REDIS) {
        VC_FATAL(log, "%s:%d, CACHE_STORE_OBJECT_WAY is not 1/2/3.");
        return nullptr;
    }
    if (p->store_way != CACHE_ALL_HOS && !__setup_redis(p.get(), profile, section))
        return nullptr;
    if (!p->s3_access_key.empty() && !__load_secret(profile, section, "CACHE_S3_SECRET_FILE", &p->s3_secret, log))
        return nullptr;
    // Catches an access key with no CACHE_S3_SECRET_FILE key, which __load_secret reports as
    // success.
    if (!p->s3_access_key.empty() && p->s3_secret.empty()) {
        VC_FATAL(log, "%s:%d, Load config %s [%s] CACHE_S3_SECRET_FILE not found.", profile, section);
        return nullptr;
    }
    if (!vc_stat_setup(p.get(), profile, section))
        return nullptr;
    return p.release();
}

extern "C" void velka_cache_parameter_free(struct velka_cache_parameter *param)
{
    __parameter_free(param);
}
