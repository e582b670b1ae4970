// Attribute scans on a control message: the endpoint attributes DOV sends
// are outside input, so every text is read into a bounded buffer and
// terminated, and the category ids are never read past what the message holds.
#include "vrx_attribute_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vexo_log.h"
#include "vrx_business_resource.h"
#include "vrx_cmsg.h"

namespace {

// The largest attribute text DOV sends; a longer element is refused whole.
constexpr size_t kTextMax = 2048;
// The category-id element holds at most 256 bytes: 64 ids.
constexpr size_t kCatIdMax = 256 / sizeof(uint32_t);

// One byte beyond kTextMax so a full-length element still has room for its terminator; the
// initialiser leaves an unfetched text empty.
struct attr_text {
    char text[kTextMax + 1] = "";
    bool empty() const { return text[0] == '\0'; }
};

// Reads a text element; absent or unreadable leaves it empty. An element DOV
// did not attach is not a failure (it sends what it knows, and logging every
// absent one would fill the log on every transaction); one that cannot be
// read is logged.
void __fetch_text(const struct vrx_cmsg *cmsg, uint16_t type, attr_text *out, void *logger, const char *module,
                  const char *what, const char *addr_str)
{
    // At most kTextMax bytes are copied in and the text is ended at the reported size clamped to
    // kTextMax. On any error it is cleared, since the buffer may hold part of a value; only
    // -ENOENT goes unlogged.
    uint16_t size = 0;
    int ret = vrx_cmsg_get_value(cmsg, type, out->text, kTextMax, &size);
    if (ret < 0) {
        out->text[0] = '\0';
        if (ret == -ENOENT)
            return;
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, module, "fetch %s from cmsg failed, ret: %d addr: %s", what, ret,
                         addr_str);
        return;
    }
    out->text[std::min<size_t>(size, kTextMax)] = '\0';
}

// A null rule instance makes the subscriber, location and AS scans return 0 before reading the
// message.
Nork_feather_t __shared_feather()
{
    return static_cast<Nork_feather_t>(vrx_bussiness_resouce_get(STATIC_NORK));
}

// The free part of the result array: hits are written after hit_cnt.
int __first_free(int hit_cnt)
{
    // Clamps to 0..VRX_SCAN_RESULT_MAX, so a negative count starts at slot 0 and a full array
    // leaves a scan room for 0 rules.
    return std::clamp(hit_cnt, 0, VRX_SCAN_RESULT_MAX);
}

int __scan_result(int ret)
{
    // A zero or negative return counts as no hits, so it never lowers a running total.
    return ret > 0 ? ret : 0;
}

// Hits land at the first free slot with only the remaining capacity offered; the length comes from
// strlen, which the terminated attr_text buffers and std::string keys allow.
int __scan_text(Nork_feather_t feather, int table, int charset, const char *text, Nork_rule_t *result, int hit_cnt,
                Nork_scan_status_t *scan_mid, int thread_id)
{
    int first = __first_free(hit_cnt);
    return Nork_full_scan_string(feather, table, charset, text, static_cast<int>(strlen(text)), result + first,
                                 VRX_SCAN_RESULT_MAX - first, scan_mid, thread_id);
}

// Logs a scan's outcome: the rule values are those of the first new hit.
void __log_scan(void *logger, const char *module, const char *label, const char *what, const char *value, int ret,
                const Nork_rule_t *result, int hit_cnt, const char *addr_str)
{
    // Given the same hit_cnt the scan used, the rule at the first free slot is the first one this
    // scan wrote.
    if (ret > 0) {
        const Nork_rule_t &r = result[__first_free(hit_cnt)];
        Vexo_runtime_log(logger, VEXO_LOG_INFO, module,
                         "Scan %s, Hit %s: %s scan ret: %d policy_id: %d service: %d action: %d addr: %s", label, what,
                         value, ret, r.config_id, r.service_id, r.action, addr_str);
    } else {
        Vexo_runtime_log(logger, VEXO_LOG_INFO, module, "Scan %s, NO hit %s: %s scan ret: %d addr: %s", label, what,
                         value, ret, addr_str);
    }
}

// The copy belongs to the caller and is released with free; strdup returns null when out of
// memory.
char *__dup_text(const std::string &text)
{
    return strdup(text.c_str());
}

// One side of the location and AS scans: scan key on the side's table and log.
int __scan_side(Nork_feather_t feather, TABLE_TYPE table, int charset, const std::string &key, const char *label,
                const char *what, Nork_rule_t *result, int hit_cnt, Nork_scan_status_t *scan_mid, int thread_id,
                void *logger, const char *module, const char *addr_str)
{
    // The table id is resolved on each call from the table type, unlike the subscriber scan, which
    // resolves it once for both sides.
    int ret = __scan_text(feather, vrx_bussiness_tableid_get(table), charset, key.c_str(), result, hit_cnt, scan_mid,
                          thread_id);
    __log_scan(logger, module, label, what, key.c_str(), ret, result, hit_cnt, addr_str);
    return __scan_result(ret);
}

} // namespace

extern "C" {

// Scans the source id, then the destination id, on one table; an empty side is skipped. Each scan
// starts at hit_cnt + added, so with hit_cnt 3 and 2 source hits the destination scan writes from
// slot 5; only new hits are returned.
int vrx_cmsg_scan_subscribe_id(const struct vrx_cmsg *cmsg, Nork_rule_t *result, int hit_cnt,
                               Nork_scan_status_t *scan_mid, int thread_id, void *logger, const char *addr_str)
{
    static const char *const kModule = "vrx_scan_subscribe_id";
    Nork_feather_t feather = __shared_feather();
    if (cmsg == nullptr || feather == nullptr || result == nullptr)
        return 0;
    attr_text src, dst;
    __fetch_text(cmsg, VRX_CMSG_SRC_SUB_ID, &src, logger, kModule, "src sub id", addr_str);
    __fetch_text(cmsg, VRX_CMSG_DST_SUB_ID, &dst, logger, kModule, "dst sub id", addr_str);
    Vexo_runtime_log(logger, VEXO_LOG_DEBUG, kModule, "fetch src sub id:%s dst sub id:%s addr: %s", src.text,
                     dst.text, addr_str);
    int table = vrx_bussiness_tableid_get(TABLE_OBJ_SUBSCRIBER_ID);
    int added = 0;
    const struct {
        const attr_text &id;
        const char *label;
    } sides[] = {{src, "src ZTQ_OBJ_SUBSCRIBER_ID"}, {dst, "dst ZTQ_OBJ_SUBSCRIBER_ID"}};
    // A skipped side leaves added unchanged, so the next side writes where it would have.
    for (const auto &side : sides) {
        if (side.id.empty())
            continue;
        int ret = __scan_text(feather, table, NORK_CHARSET_UTF8, side.id.text, result, hit_cnt + added, scan_mid,
                              thread_id);
        __log_scan(logger, kModule, side.label, "subid", side.id.text, ret, result, hit_cnt + added, addr_str);
        added += __scan_result(ret);
    }
    return added;
}

// Destination is scanned before source, on separate tables in GBK. A side is skipped only when
// country and city are both empty; an empty province alone still scans.
int vrx_cmsg_scan_ip_location(const struct vrx_cmsg *cmsg, Nork_rule_t *result, int hit_cnt,
                              Nork_scan_status_t *scan_mid, int thread_id, void *logger, const char *addr_str,
                              char **client_location, char **server_location)
{
    static const char *const kModule = "vrx_scan_ip_location";
    Nork_feather_t feather = __shared_feather();
    if (cmsg == nullptr || feather == nullptr || result == nullptr)
        return 0;
    attr_text src_country, dst_country, src_province, dst_province, src_city, dst_city;
    __fetch_text(cmsg, VRX_CMSG_SRC_COUNTRY, &src_country, logger, kModule, "src country", addr_str);
    __fetch_text(cmsg, VRX_CMSG_DST_COUNTRY, &dst_country, logger, kModule, "dst country", addr_str);
    __fetch_text(cmsg, VRX_CMSG_SRC_PROVINCE, &src_province, logger, kModule, "src provine", addr_str);
    __fetch_text(cmsg, VRX_CMSG_DST_PROVINCE, &dst_province, logger, kModule, "dst provine", addr_str);
    __fetch_text(cmsg, VRX_CMSG_SRC_CITY, &src_city, logger, kModule, "src city", addr_str);
    __fetch_text(cmsg, VRX_CMSG_DST_CITY, &dst_city, logger, kModule, "dst city", addr_str);
    Vexo_runtime_log(logger, VEXO_LOG_DEBUG, kModule,
                     "fetch src country:%s provine:%s city:%s; dst country:%s provine:%s city:%s addr: %s",
                     src_country.text, src_province.text, src_city.text, dst_country.text, dst_province.text,
                     dst_city.text, addr_str);
    const struct {
        const attr_text &country, &province, &city;
        TABLE_TYPE table;
        const char *label;
        char **location;
    } sides[] = {
        {dst_country, dst_province, dst_city, TABLE_SECURITY_DESTINATION_LOCATION,
         "ZTQ_SECURITY_DESTINATION_LOCATION", server_location},
        {src_country, src_province, src_city, TABLE_SECURITY_SOURCE_LOCATION, "ZTQ_SECURITY_SOURCE_LOCATION",
         client_location},
    };
    int added = 0;
    for (const auto &side : sides) {
        if (side.country.empty() && side.city.empty())
            continue;
        // Country "A" and city "B" give the key "A.B."; an empty city gives "A..".
        std::string key = std::string(side.country.text) + "." + side.city.text + ".";
        added += __scan_side(feather, side.table, NORK_CHARSET_GBK, key, side.label, "location", result,
                             hit_cnt + added, scan_mid, thread_id, logger, kModule, addr_str);
        // The old string in *location is freed and replaced by "city,province,country", e.g.
        // "B,,A" without a province, so callers pass a pointer holding null or a heap string.
        if (side.location != nullptr) {
            free(*side.location);
            *side.location =
                __dup_text(std::string(side.city.text) + "," + side.province.text + "," + side.country.text);
        }
    }
    return added;
}

// Destination before source again, in UTF-8, keyed by the AS number text alone; a side with an
// empty number is skipped even when its organisation is known.
int vrx_cmsg_scan_ip_asn(const struct vrx_cmsg *cmsg, Nork_rule_t *result, int hit_cnt,
                         Nork_scan_status_t *scan_mid, int thread_id, void *logger, const char *addr_str,
                         char **client_asn, char **server_asn)
{
    static const char *const kModule = "vrx_scan_ip_asn";
    Nork_feather_t feather = __shared_feather();
    if (cmsg == nullptr || feather == nullptr || result == nullptr)
        return 0;
    attr_text src_asn, dst_asn, src_org, dst_org;
    __fetch_text(cmsg, VRX_CMSG_SRC_ASN, &src_asn, logger, kModule, "src asn", addr_str);
    __fetch_text(cmsg, VRX_CMSG_DST_ASN, &dst_asn, logger, kModule, "dst asn", addr_str);
    __fetch_text(cmsg, VRX_CMSG_SRC_ORG, &src_org, logger, kModule, "src org", addr_str);
    __fetch_text(cmsg, VRX_CMSG_DST_ORG, &dst_org, logger, kModule, "dst org", addr_str);
    Vexo_runtime_log(logger, VEXO_LOG_DEBUG, kModule, "fetch src asn:%s org:%s; dst asn:%s org:%s addr: %s",
                     src_asn.text, src_org.text, dst_asn.text, dst_org.text, addr_str);
    const struct {
        const attr_text &asn, &org;
        TABLE_TYPE table;
        const char *label;
        char **text;
    } sides[] = {
        {dst_asn, dst_org, TABLE_SECURITY_DESTINATION_ASN, "ZTQ_SECURITY_DESTINATION_ASN", server_asn},
        {src_asn, src_org, TABLE_SECURITY_SOURCE_ASN, "ZTQ_SECURITY_SOURCE_ASN", client_asn},
    };
    int added = 0;
    for (const auto &side : sides) {
        if (side.asn.empty())
            continue;
        added += __scan_side(feather, side.table, NORK_CHARSET_UTF8, side.asn.text, side.label, "asn", result,
                             hit_cnt + added, scan_mid, thread_id, logger, kModule, addr_str);
        // Replaced like the location text, as "asn(org)": number "64500" with organisation "X"
        // gives "64500(X)", and with no organisation "64500()".
        if (side.text != nullptr) {
            free(*side.text);
            *side.text = __dup_text(std::string(side.asn.text) + "(" + side.org.text + ")");
        }
    }
    return added;
}

// The rule instance and table come from the caller, not the shared instance. An absent count ends
// silently, while a missing value element after a count is logged. Returns only the hits added.
int vrx_cmsg_scan_fqdn_cat(const struct vrx_cmsg *cmsg, Nork_feather_t feather, int table_id, Nork_rule_t *result,
                           int hit_cnt, Nork_scan_status_t *scan_mid, int thread_id, void *logger,
                           const char *addr_str)
{
    static const char *const kModule = "vrx_scan_fqdn_cat";
    if (cmsg == nullptr || feather == nullptr || result == nullptr)
        return 0;
    uint32_t count = 0;
    uint16_t size = 0;
    int ret = vrx_cmsg_get_value(cmsg, VRX_CMSG_FQDN_CAT_ID_NUM, &count, sizeof(count), &size);
    if (ret == -ENOENT)
        return 0;
    // A count element of any size other than four bytes is logged and treated as unreadable.
    if (ret < 0 || size != sizeof(count)) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "fetch fqdn cat id num from cmsg failed, ret: %d addr: %s",
                         ret, addr_str);
        return 0;
    }
    // Zeroed, so slots past what the element held read 0.
    uint32_t ids[kCatIdMax] = {0};
    size = 0;
    ret = vrx_cmsg_get_value(cmsg, VRX_CMSG_FQDN_CAT_ID_VAL, ids, sizeof(ids), &size);
    if (ret < 0) {
        Vexo_runtime_log(logger, VEXO_LOG_FATAL, kModule, "fetch fqdn cat id val from cmsg failed, ret: %d addr: %s",
                         ret, addr_str);
        return 0;
    }
    // DOV's count is a claim about the array beside it: only ids the array
    // really holds are scanned.
    size_t n = std::min<size_t>(count, size / sizeof(uint32_t));
    // Count 10 with 12 bytes read scans 3 ids; count 2 with 40 bytes scans 2. The first eight
    // slots are printed whatever n is, which the 64-slot array allows.
    Vexo_runtime_log(logger, VEXO_LOG_DEBUG, kModule, "fetch fqdn cat id:%d val:%d,%d,%d,%d,%d,%d,%d,%d addr: %s",
                     static_cast<int>(n), ids[0], ids[1], ids[2], ids[3], ids[4], ids[5], ids[6], ids[7], addr_str);
    int added = 0;
    for (size_t i = 0; i < n; i++) {
        // Each id's hits follow those of the ids before it; once the array is full, first equals
        // VRX_SCAN_RESULT_MAX and the scan gets room for 0.
        int first = __first_free(hit_cnt + added);
        int r = Nork_scan_intval(feather, table_id, ids[i], result + first, VRX_SCAN_RESULT_MAX - first, scan_mid,
                                 thread_id);
        // result[first] is the first rule this id's scan wrote.
        if (r > 0) {
            Vexo_runtime_log(logger, VEXO_LOG_INFO, kModule,
                             "Scan FQDN_CAT, Hit catid: %d scan ret: %d policy_id: %d service: %d action: %d addr: %s",
                             ids[i], r, result[first].config_id, result[first].service_id, result[first].action,
                             addr_str);
        } else {
            Vexo_runtime_log(logger, VEXO_LOG_INFO, kModule, "Scan FQDN_CAT, NO hit catid: %d scan ret: %d addr: %s",
                             ids[i], r, addr_str);
        }
        added += __scan_result(r);
    }
    return added;
}

} // extern "C"
