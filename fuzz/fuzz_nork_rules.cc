// Feeds rule text through the Nork loader: a table-info file and a JSON rule
// document (split at a line "===", or the whole input as rules for a fixed
// table info covering every kind), then scans with every table so that the
// compiled patterns and indexes are exercised too.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nork.h"

namespace {

// Used as the table info whenever the input holds no separator line; its eight table names are the
// same ones the scans and the registrations below look up by name.
const char kDefaultInfo[] =
    "CTRL   compile\n"
    "URL    string\n"
    "HOST   string\n"
    "CAT    integer conjoin=HOST\n"
    "ADDR   address\n"
    "NUM    integer compile=CTRL\n"
    "PROF   plugin  key=2 valid=3 tags=4\n"
    "CB     callback\n";

// Temporary directory made once at start-up; both files are rewritten at the same two paths inside
// it for every input.
std::string g_dir;

// Aborts if the file cannot be opened or fully written, so a failing loader is never down to the
// disk; an empty piece still leaves an empty file, as only the write is skipped.
void write_all(const std::string &path, const char *data, size_t len) {
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (!fp) std::abort();
    if (len && std::fwrite(data, 1, len, fp) != len) std::abort();
    std::fclose(fp);
}

// Each extra-data object is a heap copy of its row text: ex_free releases it and nulls the slot,
// ex_dup makes a fresh copy.
void ex_new(int, const char *, const char *line, void **ad, long, void *) { *ad = strdup(line); }
void ex_free(int, void **ad, long, void *) {
    std::free(*ad);
    *ad = nullptr;
}
void ex_dup(int, void **to, void **from, long, void *) { *to = strdup(static_cast<const char *>(*from)); }
// Walks columns 1 to 11 until the helper reports failure, and aborts if any column's offset plus
// length reaches past the line's end.
void on_update(int, const char *line, void *) {
    size_t off, len;
    for (int c = 1; c < 12; ++c) {
        if (Nork_helper_read_column(line, c, &off, &len) != 0) break;
        if (off + len > std::strlen(line)) std::abort();
    }
}

// One scan status is shared by every table and call and released once at the end; a name that does
// not register is skipped.
void scan_everything(Nork_feather_t f, const std::string &text) {
    Nork_rule_t res[8];
    Nork_scan_status_t st = nullptr;
    Nork_set_scan_status(f, &st, NORK_SCAN_OPT_DISTRICT, "User-Agent", 10);
    for (const char *name : {"URL", "HOST", "CAT", "ADDR", "NUM", "PROF", "CB", "CTRL"}) {
        int t = Nork_table_register(f, name);
        if (t < 0) continue;
        // At most 8 results come back, and each is read into a 64-byte region.
        int n = Nork_full_scan_string(f, t, NORK_CHARSET_UTF8, text.data(), static_cast<int>(text.size()), res, 8, &st, 0);
        for (int i = 0; i < n; ++i) {
            char region[64];
            Nork_read_rule(f, &res[i], 0, region, sizeof region);
        }
        Nork_scan_intval(f, t, static_cast<long long>(text.size()), res, 8, &st, 0);
        Nork_ipaddr a{};
        a.addr_type = NORK_ADDR_IPV4;
        // The same address struct is scanned as IPv4 with protocol 6, then switched to IPv6 with
        // protocol 0.
        a.v4.saddr = 0x0100000a;
        a.v4.daddr = 0x0200000a;
        a.dport = 0xbb01;
        Nork_scan_proto_addr(f, t, &a, 6, res, 8, &st, 1);
        a.addr_type = NORK_ADDR_IPV6;
        std::memset(a.v6.saddr, 0x20, 16);
        Nork_scan_proto_addr(f, t, &a, 0, res, 8, &st, 1);
        Nork_stream_t s = Nork_stream_scan_string_start(f, t, NORK_CHARSET_UTF8, 0);
        if (s) {
            // The stream scanner gets the text in two pieces split at the midpoint, e.g. 9 bytes
            // go as 4 then 5.
            size_t half = text.size() / 2;
            Nork_stream_scan_string(s, text.data(), static_cast<int>(half), res, 8, &st);
            Nork_stream_scan_string(s, text.data() + half, static_cast<int>(text.size() - half), res, 8, &st);
            Nork_stream_scan_string_end(&s, res, 8, &st);
        }
        void *ex = Nork_plugin_get_EX_data(f, t, "1");
        std::free(ex);
    }
    Nork_clean_status(&st);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/fuzz_nork_rules-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Inputs over 64 KiB are skipped.
    if (size > 64 * 1024) return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    std::string info = kDefaultInfo, rules = input;
    // With the separator, e.g. "A\n===\nB", info keeps "A\n" and the rules are "B".
    size_t sep = input.find("\n===\n");
    if (sep != std::string::npos) {
        info = input.substr(0, sep + 1);
        rules = input.substr(sep + 5);
    }
    std::string info_path = g_dir + "/table_info.conf", rules_path = g_dir + "/rules.json";
    write_all(info_path, info.data(), info.size());
    write_all(rules_path, rules.data(), rules.size());

    Nork_feather_t f = Nork_feather(2, info_path.c_str(), nullptr);
    if (!f) return 0;
    Nork_set_feather_opt(f, NORK_OPT_JSON_FILE_PATH, rules_path.c_str(), static_cast<int>(rules_path.size() + 1));
    const char tags[] = "{\"tags\":[{\"tag\":\"data_center\",\"value\":\"dc1\"}]}";
    Nork_set_feather_opt(f, NORK_OPT_ACCEPT_TAGS, tags, sizeof tags);
    // Callbacks go only on PROF and CTRL, and the scans use the whole input, separator included.
    if (Nork_initiate_feather(f) == 0) {
        for (const char *name : {"PROF", "CTRL"}) {
            int t = Nork_table_register(f, name);
            if (t < 0) continue;
            Nork_plugin_EX_register(f, t, ex_new, ex_free, ex_dup, nullptr, 0, nullptr);
            Nork_table_callback_register(f, t, nullptr, on_update, nullptr, nullptr);
        }
        scan_everything(f, input);
    }
    // Reached whether or not initiation succeeded.
    Nork_burn_feather(f);
    return 0;
}
