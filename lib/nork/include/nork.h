// Nork: the rule engine. Holds the policy tables of one instance (a
// "feather"), keeps them current from a JSON file, a pair of directories or
// redis, and answers scans from worker threads without ever making them wait
// for a reload. docs/rules.md describes the table formats for operators.
//
// Threading: every function may be called from any thread. Scans, lookups and
// reads never block on a reload; the table callbacks (start/update/finish and
// the EX new/free callbacks) run on the instance's update thread, or on the
// registering thread while a registration replays the rows already loaded.
// Callbacks may scan and look up, but must not register anything.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Nork_feather_s *Nork_feather_t;
typedef struct Nork_scan_status_s *Nork_scan_status_t;
typedef struct Nork_stream_s *Nork_stream_t;

// One hit rule, copied out of the instance: valid after any reload.
typedef struct Nork_rule {
    int32_t config_id;      // rule id
    int32_t service_id;     // service the rule belongs to
    uint8_t do_log;         // 1 when hits of this rule are to be logged
    uint8_t action;         // action byte, e.g. 0x80 allow, 0x10 deny
    uint16_t compile_table; // id of the compile table holding the rule
    int32_t serv_def_len;   // length of the user region (Nork_read_rule)
} Nork_rule_t;

// Options of Nork_set_feather_opt. "text" values are read up to `size` bytes
// or the first zero byte; "int" values point at an int; "none" ignore value.
enum NORK_FEATHER_OPT {
    NORK_OPT_EFFECT_INTERVAL_MS = 2,  // int: how often changes are applied (default 60000, min 10)
    NORK_OPT_FULL_CFG_DIR = 3,        // text: mode 2, directory of full updates
    NORK_OPT_INC_CFG_DIR = 4,         // text: mode 2, directory of incremental updates
    NORK_OPT_JSON_FILE_PATH = 5,      // text: mode 0, the JSON rule file
    NORK_OPT_STAT_ON = 6,             // none: write the statistics file
    NORK_OPT_PERF_ON = 7,             // none: also time scans (needs NORK_OPT_STAT_ON)
    NORK_OPT_STAT_FILE_PATH = 8,      // text: statistics file, rewritten every interval
    NORK_OPT_GC_DELAY_MS = 9,         // int: minimum age of a replaced snapshot before it is freed (default 0)
    NORK_OPT_INSTANCE_NAME = 10,      // text: name used in log lines and statistics
    NORK_OPT_REDIS_IP = 12,           // text: mode 1, redis host
    NORK_OPT_REDIS_PORT = 13,         // int: mode 1, redis port (default 6379)
    NORK_OPT_REDIS_INDEX = 14,        // int: mode 1, redis database index (default 0)
    NORK_OPT_DEFERRED_LOAD = 16,      // int: non-zero: Nork_initiate_feather does not wait for the first load
    NORK_OPT_ACCEPT_TAGS = 20,        // text: JSON {"tags":[{"tag":..,"value":..}]}; rows tagged otherwise are skipped
    NORK_OPT_FOREIGN_FILE_DIR = 21,   // text: directory where files carried by the source are written
};

// The source is chosen by the option given: 5 → JSON file (mode 0), 12 → redis
// (mode 1), 3 and 4 → directories (mode 2). Giving none fails initiation.

// Character set codes of string scans. Matching is on the bytes as given; the
// code is checked and counted but the text is not converted.
enum NORK_CHARSET {
    NORK_CHARSET_NONE = 0,
    NORK_CHARSET_GBK = 1,
    NORK_CHARSET_BIG5 = 2,
    NORK_CHARSET_UNICODE = 3,
    NORK_CHARSET_UTF8 = 4,
    NORK_CHARSET_MAX = 5
};

// Address record of Nork_scan_proto_addr: always client (source) to server
// (destination). Addresses and ports in network byte order.
enum NORK_ADDR_TYPE { NORK_ADDR_IPV4 = 1, NORK_ADDR_IPV6 = 2 };
struct Nork_ipaddr {
    int addr_type;  // NORK_ADDR_IPV4 or NORK_ADDR_IPV6
    uint16_t sport;
    uint16_t dport;
    union {
        struct { uint32_t saddr, daddr; } v4;
        struct { uint8_t saddr[16], daddr[16]; } v6;
    };
};

// Options of Nork_set_scan_status.
enum NORK_SCAN_OPT {
    // text: the district of the following string scans (e.g. the header name
    // whose value is scanned); patterns with a district only match within it.
    // A null value or size 0 clears it. Compared case-insensitively.
    NORK_SCAN_OPT_DISTRICT = 1,
};

// Update types given to start callbacks.
enum NORK_UPDATE_TYPE { NORK_UPDATE_TYPE_FULL = 1, NORK_UPDATE_TYPE_INC = 2 };

// ---- instance ----------------------------------------------------------

// Reads the table-info file. Null when threads is outside 1..4096, the path is
// null, or the file cannot be read or holds an invalid line (logged). The
// logger is a Vexo runtime-log handle (may be null: nothing is logged).
Nork_feather_t Nork_feather(int max_thread_num, const char *table_info_path, void *logger);

// 0, or -22 for an unknown option or a bad value. Only before initiation.
int Nork_set_feather_opt(Nork_feather_t f, enum NORK_FEATHER_OPT type, const void *value, int size);

// Loads the rules (unless deferred) and starts the update thread. 0, or
// negative on failure; the caller then calls Nork_burn_feather.
int Nork_initiate_feather(Nork_feather_t f);

// Stops the update thread and frees everything. Streams and statuses must have
// been ended/cleaned before; EX objects still referenced by callers live on.
void Nork_burn_feather(Nork_feather_t f);

// ---- tables ------------------------------------------------------------

// Table id of a name declared in the table-info file, or -2 when unknown.
int Nork_table_register(Nork_feather_t f, const char *table_name);

typedef void Nork_start_callback_t(int update_type, void *u_para);
typedef void Nork_update_callback_t(int table_id, const char *table_line, void *u_para);
typedef void Nork_finish_callback_t(void *u_para);

// Rows of the table are delivered to update between start and finish: every
// row on a full update, the changed rows (as the source gives them, deletions
// included) on an incremental one. Rows already loaded are replayed at once as
// a full update. Any callback may be null. 0 or negative (-22, -2 unknown id).
int Nork_table_callback_register(Nork_feather_t f, int table_id, Nork_start_callback_t *start,
                                 Nork_update_callback_t *update, Nork_finish_callback_t *finish,
                                 void *u_para);

// EX objects: new builds the object of one row (leave *ad null for none);
// Nork keeps one reference per row and drops it with free once no lookup can
// reach the row any more; dup makes the reference handed to a caller
// (*to = *from, plus one reference). The caller releases it with its free.
typedef void Nork_plugin_EX_new_func_t(int table_id, const char *key, const char *table_line, void **ad,
                                       long argl, void *argp);
typedef void Nork_EX_free_func_t(int id, void **ad, long argl, void *argp);
typedef void Nork_EX_dup_func_t(int id, void **to, void **from, long argl, void *argp);

// For plugin and compile tables (a compile row's key is its rule id). One
// registration per table; objects of rows already loaded are built at once.
// reserved must be null. 0 or negative (-22 bad argument, -2 unknown table,
// -17 already registered).
int Nork_plugin_EX_register(Nork_feather_t f, int table_id, Nork_plugin_EX_new_func_t *new_func,
                            Nork_EX_free_func_t *free_func, Nork_EX_dup_func_t *dup_func,
                            const void *reserved, long argl, void *argp);

// The object of the row whose key column equals key, as a new reference made
// with dup; null when there is no such row or it has no object.
void *Nork_plugin_get_EX_data(Nork_feather_t f, int table_id, const char *key);

// Extra data of the rules of a compile table (by name): new is called for each
// rule with its user region (zero-terminated). Returns the index (>= 0) or
// negative. free/dup as above, with the index as id.
typedef void Nork_rule_EX_new_func_t(int idx, const Nork_rule_t *rule, const char *user_region, void **ad,
                                     long argl, void *argp);
int Nork_rule_get_ex_new_index(Nork_feather_t f, const char *compile_table_name,
                               Nork_rule_EX_new_func_t *new_func, Nork_EX_free_func_t *free_func,
                               Nork_EX_dup_func_t *dup_func, long argl, void *argp);

// The rule's object for the index as a new reference (dup), or null.
void *Nork_rule_get_ex_data(Nork_feather_t f, const Nork_rule_t *rule, int idx);

// Copies region 0 (the user region) of a rule, zero-terminated. Returns its
// length; -2 when the rule is gone; -105 when size cannot hold length + 1 (as
// much as fits is copied).
int Nork_read_rule(Nork_feather_t f, const Nork_rule_t *rule, int region, void *buffer, int size);

// Column n (from 1) of a tab-separated row: offset and length of its text.
// 0, or -2 when the row has fewer columns, -22 for bad arguments.
int Nork_helper_read_column(const char *line, int column, size_t *offset, size_t *length);

// ---- scans -------------------------------------------------------------
// Every scan adds the conditions it hits to *status (created when null) and
// writes the rules that this made complete (all their groups hit), each rule
// once per status, into result, never more than rule_num. Rules that complete
// when result is full are written by the next scan of the status that has room.
// Returns the number written, or negative (-22 bad argument, -2 the table has
// no part of the scan's kind). thread_id is the caller's worker index
// (0..threads-1); other values work too, on a slower path.

int Nork_scan_intval(Nork_feather_t f, int table_id, long long value, Nork_rule_t *result, int rule_num,
                     Nork_scan_status_t *status, int thread_id);

// proto 0 leaves the protocol column untested.
int Nork_scan_proto_addr(Nork_feather_t f, int table_id, const struct Nork_ipaddr *addr, unsigned short proto,
                         Nork_rule_t *result, int rule_num, Nork_scan_status_t *status, int thread_id);

int Nork_full_scan_string(Nork_feather_t f, int table_id, int charset, const char *data, int data_len,
                          Nork_rule_t *result, int rule_num, Nork_scan_status_t *status, int thread_id);

// Text in pieces: matches may span piece boundaries. The stream keeps the
// table as it was at start; it belongs to the starting thread. Null on failure.
Nork_stream_t Nork_stream_scan_string_start(Nork_feather_t f, int table_id, int charset, int thread_id);
int Nork_stream_scan_string(Nork_stream_t stream, const char *data, int data_len, Nork_rule_t *result,
                            int rule_num, Nork_scan_status_t *status);
// Ends the stream, reporting matches anchored at the end of the text (suffix,
// exact) into result when given (result may be null, rule_num 0). Frees the
// stream and sets *stream to null. Returns as a scan.
int Nork_stream_scan_string_end(Nork_stream_t *stream, Nork_rule_t *result, int rule_num,
                                Nork_scan_status_t *status);

// Sets an option of *status (created when null). 0 or -22.
int Nork_set_scan_status(Nork_feather_t f, Nork_scan_status_t *status, enum NORK_SCAN_OPT type,
                         const void *value, int size);

// Frees *status and sets it to null (null is fine).
void Nork_clean_status(Nork_scan_status_t *status);

#ifdef __cplusplus
}
#endif
