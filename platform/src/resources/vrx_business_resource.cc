// The resources every business part shares, built once at start-up: the
// shared rule instance with its address-attribute tables, the Kafka logger of
// policy events, the device id and the data-centre name that log records
// carry. After start-up they are only read, so lookups take no lock.
#include "vrx_business_resource.h"

#include <cJSON.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include "nork.h"
#include "nork_profile_source.h"
#include "vrx_business_resource_internal.h"
#include "vexo_log.h"
#include "vexo_profile.h"
#include "vrx_utils.h"

namespace {

// create_device_id returns a copy of this serial whenever the device file cannot be read, so a
// device id is always set on that path.
constexpr const char *kDefaultDeviceId = "DFT2201925000001";
// This is the ACCEPT_TAGS default only in __nork_set_common. create_data_center reads the same key
// with an empty default, so when the key is missing the feather gets these tags but the data
// centre stays null.
constexpr const char *kDefaultAcceptTags = "{\"tags\":[{\"tag\":\"device_id\",\"value\":\"device_1\"}]}";
// register_nork_table stores each name's table id at the same index, and vrx_bussiness_tableid_get
// reads that index by TABLE_TYPE, so the entries must follow the enum's order.
constexpr const char *kTableNames[TABLE_TYPE_MAX] = {
    "ZTQ_SECURITY_SOURCE_ASN",        "ZTQ_SECURITY_DESTINATION_ASN",      "ZTQ_SECURITY_SOURCE_LOCATION",
    "ZTQ_SECURITY_DESTINATION_LOCATION", "ZTQ_OBJ_SUBSCRIBER_ID",
};

// Filled in a local copy by vrx_bussiness_resouce_init_from and copied into g_res only when every
// step has succeeded. ready gates every getter.
struct business_resources {
    bool ready;
    Nork_feather_t nork;
    vrx_kafka_logger_t *kafka;
    char *device_id;
    char *data_center;
    int table_ids[TABLE_TYPE_MAX];
};

// Zero-initialised, so ready starts false. Only init (while not ready) and destroy write it.
business_resources g_res;

// Lets unique_ptr free a parsed cJSON tree on every return path, including the early failure
// returns.
struct cjson_deleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using cjson_ptr = std::unique_ptr<cJSON, cjson_deleter>;

// A whole decimal number within [lo, hi]; nothing else in the text.
bool __parse_int(const char *s, long lo, long hi, long *out)
{
    // Requiring a leading digit stops strtol from accepting a sign, leading spaces or an empty
    // string. For example, "-1", "+5" and " 80" are all refused.
    if (s == nullptr || *s < '0' || *s > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    // errno catches overflow, and *end catches trailing text. For example, "80x" stops at 'x' and
    // fails.
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

} // namespace

// Turns either one port or a "first-last" range into a single port in 1..65535, or returns -1 for
// null or malformed text. For example, "7000-7010" gives 7000 plus gen() % 10.
extern "C" int nork_redis_port_choose(const char *range)
{
    if (range == nullptr)
        return -1;
    std::string text(range);
    long first = 0, last = 0;
    size_t dash = text.find('-');
    if (dash == std::string::npos)
        return __parse_int(text.c_str(), 1, 65535, &first) ? static_cast<int>(first) : -1;
    // An empty side, as in "7000-", fails because __parse_int needs a leading digit. A reversed
    // range such as "90-80" fails on last < first.
    if (!__parse_int(text.substr(0, dash).c_str(), 1, 65535, &first) ||
        !__parse_int(text.substr(dash + 1).c_str(), 1, 65535, &last) || last < first)
        return -1;
    // Equal bounds return directly, which also keeps the modulo below from dividing by zero.
    if (first == last)
        return static_cast<int>(first);
    // The generator is seeded from the current second, so calls with the same range within one
    // second return the same port.
    std::mt19937 gen(static_cast<unsigned>(time(nullptr)));
    return static_cast<int>(first + static_cast<long>(gen() % static_cast<unsigned long>(last - first)));
}

namespace {

void __set_text_opt(Nork_feather_t f, NORK_FEATHER_OPT opt, const char *text)
{
    // The length counts the terminating NUL, so the whole C string is handed over.
    Nork_set_feather_opt(f, opt, text, static_cast<int>(strlen(text) + 1));
}

void __set_int_opt(Nork_feather_t f, NORK_FEATHER_OPT opt, int value)
{
    Nork_set_feather_opt(f, opt, &value, sizeof(value));
}

// Runs after the profile source is set and before Nork_initiate_feather, so these options are in
// place when the feather starts.
void __nork_set_common(Nork_feather_t f, const char *profile, void *logger)
{
    const char *section = "NORK";
    int stat_switch = 1, perf_switch = 1, effect_interval_s = 60, deferred_load_on = 0;
    char stat_file[1024] = "", accept_path[256] = "";
    Vexo_prof_load_int(profile, section, "stat_switch", &stat_switch, 1);
    Vexo_prof_load_int(profile, section, "perf_switch", &perf_switch, 1);
    Vexo_prof_load_string(profile, section, "stat_file", stat_file, sizeof(stat_file), "");
    Vexo_prof_load_int(profile, section, "effect_interval_s", &effect_interval_s, 60);
    Vexo_prof_load_int(profile, section, "deferred_load_on", &deferred_load_on, 0);
    Vexo_prof_load_string(profile, section, "accept_path", accept_path, sizeof(accept_path), "");

    __set_text_opt(f, NORK_OPT_FOREIGN_FILE_DIR, "./torvi_files");
    // Performance statistics are enabled only when statistics are on. perf_switch alone has no
    // effect.
    if (stat_switch) {
        __set_text_opt(f, NORK_OPT_STAT_FILE_PATH, stat_file);
        Nork_set_feather_opt(f, NORK_OPT_STAT_ON, nullptr, 0);
        if (perf_switch)
            Nork_set_feather_opt(f, NORK_OPT_PERF_ON, nullptr, 0);
    }
    // Zero leaves the library's own default for deferred loading untouched.
    if (deferred_load_on != 0)
        __set_int_opt(f, NORK_OPT_DEFERRED_LOAD, deferred_load_on);
    // The value is widened before multiplying so that large settings clamp rather than overflow
    // int. For example, 60 s becomes 60000 ms, while 3000000 s gives 3e9, which is clamped to
    // INT_MAX.
    long long interval_ms = static_cast<long long>(effect_interval_s) * 1000;
    __set_int_opt(f, NORK_OPT_EFFECT_INTERVAL_MS, interval_ms > INT_MAX ? INT_MAX : static_cast<int>(interval_ms));
    __set_int_opt(f, NORK_OPT_GC_DELAY_MS, 0);
    // The tags come from the separate file named by accept_path, section "nork", not from the
    // profile itself.
    if (accept_path[0] != '\0') {
        char tags[2048] = "";
        Vexo_prof_load_string(accept_path, "nork", "ACCEPT_TAGS", tags, sizeof(tags), kDefaultAcceptTags);
        __set_text_opt(f, NORK_OPT_ACCEPT_TAGS, tags);
        Vexo_runtime_log(logger, VEXO_LOG_INFO, "create_nork_feather", "vrx accept tags\t  : %s", tags);
    }
}

// Reads nork_input_mode and table_info from the NORK section. Once a feather exists, any later
// failure burns it, so the caller receives either a started feather or null.
Nork_feather_t create_nork_feather(const char *profile, int worker_count, void *logger)
{
    const char *section = "NORK";
    int mode = 0;
    char table_info[1024] = "";
    Vexo_prof_load_int(profile, section, "nork_input_mode", &mode, 0);
    Vexo_prof_load_string(profile, section, "table_info", table_info, sizeof(table_info), "");

    Nork_feather_t f = Nork_feather(worker_count, table_info, logger);
    if (f == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "create_nork_feather", "%s NORK init failed.", "create_nork_feather");
        return nullptr;
    }
    __set_text_opt(f, NORK_OPT_INSTANCE_NAME, "static");
    // Gives the profile source the section name, this function's name as module, and
    // nork_redis_port_choose as its port-choosing callback.
    const nork_profile_source source = {section, "create_nork_feather", 1, nork_redis_port_choose};
    if (nork_profile_source_set(f, profile, mode, &source, logger) < 0) {
        Nork_burn_feather(f);
        return nullptr;
    }
    __nork_set_common(f, profile, logger);
    if (Nork_initiate_feather(f) < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "create_nork_feather", "%s NORK init failed.", "create_nork_feather");
        Nork_burn_feather(f);
        return nullptr;
    }
    return f;
}

} // namespace

extern "C" vrx_kafka_logger_t *create_kafka_logger(const char *profile, void *logger)
{
    const char *section = "kafka";
    int enable = 1;
    char nic_name[64] = "", brokerlist[2048] = "", topic[2048] = "";
    Vexo_prof_load_int(profile, section, "enable", &enable, 1);
    Vexo_prof_load_string(profile, section, "NIC_NAME", nic_name, sizeof(nic_name), "eth0");
    Vexo_prof_load_string(profile, section, "KAFKA_BROKERLIST", brokerlist, sizeof(brokerlist), "");
    Vexo_prof_load_string(profile, section, "KAFKA_TOPIC", topic, sizeof(topic), "POLICY-EVENT-LOG");

    // Required even when disabled, so that switching it on later cannot meet
    // a profile that never named its brokers.
    if (brokerlist[0] == '\0') {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "create_kafka_logger",
                         "vrx kafka init failed, no brokerlist in profile %s section %s.", profile, section);
        return nullptr;
    }
    vrx_kafka_logger_t *kl = vrx_kafka_logger_create(enable, nic_name, brokerlist, topic, logger);
    if (kl == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, "create_kafka_logger",
                         "vrx kafka init failed, error to create kafka logger.");
        return nullptr;
    }
    Vexo_runtime_log(logger, VEXO_LOG_INFO, "create_kafka_logger", "vrx kafka logger     : %s",
                     enable ? "ENABLE" : "DISABLE");
    Vexo_runtime_log(logger, VEXO_LOG_INFO, "create_kafka_logger", "vrx kafka topic      : %s", topic);
    Vexo_runtime_log(logger, VEXO_LOG_INFO, "create_kafka_logger", "vrx kafka brokerlist : %s", brokerlist);
    return kl;
}

namespace {

// The serial under "sn" in the JSON file named by device_id_filepath; null
// (logged) when any step fails.
char *__device_id_read(const char *profile, void *logger)
{
    const char *section = "kafka";
    const char *module = "create_device_id";
    char path[1024] = "";
    // A missing key and a key present but empty fail the same way, each with the same fatal log.
    if (Vexo_prof_load_string(profile, section, "device_id_filepath", path, sizeof(path), "") != VEXO_PROF_PRESENT ||
        path[0] == '\0') {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module,
                         "Invalid device parameter: device_id_filepath not existed in profile %s section %s.", profile,
                         section);
        return nullptr;
    }
    size_t size = 0;
    char *text = vrx_read_file(path, &size);
    if (text == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Invalid device parameter: device sn file not existed.");
        return nullptr;
    }
    // The parse is bounded by the size that vrx_read_file reported. text can be freed straight
    // away because cJSON keeps its own copies of strings.
    cjson_ptr json(cJSON_ParseWithLength(text, size));
    free(text);
    // A failed parse leaves json null, so sn is null and cJSON_IsString rejects it. A parse error
    // and a missing or non-string "sn" therefore share one log line.
    const cJSON *sn = json ? cJSON_GetObjectItemCaseSensitive(json.get(), "sn") : nullptr;
    if (!cJSON_IsString(sn) || sn->valuestring == nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Invalid device parameter: %s invalid json format", path);
        return nullptr;
    }
    // The string is copied because its source belongs to the tree that json frees when the
    // function returns.
    return vrx_strdup(sn->valuestring);
}

} // namespace

extern "C" char *create_device_id(const char *profile, void *logger)
{
    char *id = __device_id_read(profile, logger);
    if (id != nullptr) {
        Vexo_runtime_log(logger, VEXO_LOG_INFO, "create_device_id", "vrx device id        : %s", id);
        return id;
    }
    Vexo_runtime_log(logger, VEXO_LOG_INFO, "create_device_id", "vrx use default device id        : %s",
                     kDefaultDeviceId);
    return vrx_strdup(kDefaultDeviceId);
}

// Both profile keys are read before any check. Missing accept_path or empty tags return null
// without logging. Only malformed JSON is logged.
extern "C" char *create_data_center(const char *profile, void *logger)
{
    const char *module = "create_data_center";
    char accept_path[256] = "", tag_key[256] = "", tags[2048] = "";
    Vexo_prof_load_string(profile, "NORK", "accept_path", accept_path, sizeof(accept_path), "");
    Vexo_prof_load_string(profile, "NORK", "accept_tag_key", tag_key, sizeof(tag_key), "data_center");
    if (accept_path[0] == '\0')
        return nullptr;
    Vexo_prof_load_string(accept_path, "nork", "ACCEPT_TAGS", tags, sizeof(tags), "");
    if (tags[0] == '\0')
        return nullptr;

    cjson_ptr json(cJSON_Parse(tags));
    const cJSON *list = json ? cJSON_GetObjectItemCaseSensitive(json.get(), "tags") : nullptr;
    if (!cJSON_IsArray(list)) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "Invalid tags parameter: %s invalid json format", tags);
        return nullptr;
    }
    const char *found = nullptr;
    const cJSON *entry = nullptr;
    // The loop does not stop at a match, so the last matching entry wins. For example, tags
    // data_center=a then data_center=b give "b". Entries whose tag or value is not a string are
    // skipped.
    cJSON_ArrayForEach(entry, list)
    {
        const cJSON *tag = cJSON_GetObjectItemCaseSensitive(entry, "tag");
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(entry, "value");
        if (!cJSON_IsString(tag) || !cJSON_IsString(value))
            continue;
        if (strcmp(tag->valuestring, tag_key) == 0)
            found = value->valuestring;
    }
    if (found == nullptr)
        return nullptr;
    Vexo_runtime_log(logger, VEXO_LOG_INFO, module, "vrx data center      : %s", found);
    // The value is copied because found points into the tree that json frees when the function
    // returns.
    return vrx_strdup(found);
}

namespace {

// Stops at the first table that fails to register. Ids already written stay in the array, but the
// caller then discards the whole set.
int register_nork_table(Nork_feather_t f, int *ids, void *logger)
{
    for (int i = 0; i < TABLE_TYPE_MAX; i++) {
        ids[i] = Nork_table_register(f, kTableNames[i]);
        if (ids[i] < 0) {
            Vexo_runtime_log(logger, VEXO_LOG_FATAL, "register_nork_table", "Nork table %s register failed.",
                             kTableNames[i]);
            return -1;
        }
    }
    return 0;
}

// Handles a partly built set because every field starts zeroed. Resetting afterwards clears ready,
// so the getters return null again and init may run again.
void __resources_release(business_resources *r)
{
    if (r->nork != nullptr)
        Nork_burn_feather(r->nork);
    vrx_kafka_logger_destroy(r->kafka);
    free(r->device_id);
    free(r->data_center);
    *r = business_resources{};
}

} // namespace

extern "C" int vrx_bussiness_resouce_init_from(const char *profile, int worker_count, void *logger)
{
    // A second init is refused while resources are ready. A failed init leaves ready false, so it
    // can be retried.
    if (g_res.ready || profile == nullptr)
        return -1;
    // Building into a local means g_res stays untouched when any step fails.
    business_resources r{};
    r.nork = create_nork_feather(profile, worker_count, logger);
    if (r.nork == nullptr)
        return -1;
    r.kafka = create_kafka_logger(profile, logger);
    if (r.kafka == nullptr) {
        __resources_release(&r);
        return -1;
    }
    r.device_id = create_device_id(profile, logger);
    // A null data centre is not an error. device_id is null only if copying the default fails,
    // because create_device_id falls back to it.
    r.data_center = create_data_center(profile, logger);
    if (r.device_id == nullptr || register_nork_table(r.nork, r.table_ids, logger) < 0) {
        __resources_release(&r);
        return -1;
    }
    r.ready = true;
    // All fields are copied at once, with ready already set, at the end of start-up. Readers that
    // check ready then see a complete set.
    g_res = r;
    return 0;
}

extern "C" void vrx_bussiness_resouce_destroy(void)
{
    __resources_release(&g_res);
}

// The caller casts the result according to type. The result is null before init, after destroy, or
// for a type not listed here.
extern "C" void *vrx_bussiness_resouce_get(enum RESOURCE_TYPE type)
{
    if (!g_res.ready)
        return nullptr;
    switch (type) {
    case STATIC_NORK:
        return g_res.nork;
    case KAFKA_LOGGER:
        return g_res.kafka;
    case DEVICE_ID:
        return g_res.device_id;
    case DATA_CENTER:
        return g_res.data_center;
    }
    return nullptr;
}

extern "C" int vrx_bussiness_tableid_get(enum TABLE_TYPE type)
{
    // Both ends are checked because a C caller can pass any int as the enum.
    if (!g_res.ready || static_cast<int>(type) < 0 || type >= TABLE_TYPE_MAX)
        return -1;
    return g_res.table_ids[type];
}
