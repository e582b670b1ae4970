// field_stat2: named statistics fields (counters, gauges, histograms, ratios)
// grouped in handles, written periodically to a text file, to statsd over UDP,
// and served by one Prometheus endpoint per process.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void *screen_stat_handle_t;

enum FS_option {
    OUTPUT_DEVICE = 0,        // string: output file, rewritten as a table each interval
    PRINT_MODE = 1,           // int: 1 table (rewrite), 2 append each interval
    STAT_CYCLE = 2,           // int: output interval in seconds (own thread only)
    PRINT_TRIGGER = 3,        // int: reserved, accepted
    CREATE_THREAD = 4,        // int: 1 FS_start runs an output thread; 0 caller drives FS_passive_output
    ID_MASKED = 5,            // int: marks a field id as a ratio source (it stays in every output)
    FLUSH_BY_DATE = 6,        // int: 1 appends ".YYYY-MM-DD" to the output file name
    APP_NAME = 7,             // string: application name, prefix of statsd and Prometheus names
    STATS_SERVER_IP = 8,      // string: statsd server address
    STATS_SERVER_PORT = 9,    // int: statsd port
    STATS_FORMAT = 10,        // int: 1 plain statsd, 2 statsd with tags
    MAX_STAT_FIELD_NUM = 11,  // int: field limit of the handle
    HISTOGRAM_GLOBAL_BINS = 12, // string: quantiles such as "0.5,0.9,0.99"
    METRIS_FORMAT = 15,       // int: 1 keep metric names as registered
};

enum field_dsp_style_t {
    FS_STYLE_FIELD = 0,   // a value with its change since the last output
    FS_STYLE_COLUMN = 1,
    FS_STYLE_LINE = 2,
    FS_STYLE_STATUS = 3,  // a value shown as it is (gauges, ratios)
    FS_STYLE_HISTOGRAM = 4,
};

enum field_calc_algo {
    FS_CALC_CURRENT = 0,
    FS_CALC_SPEED = 1,
};

enum field_op {
    FS_OP_ADD = 1,
    FS_OP_SET = 2,
    FS_OP_SUB = 3,
};

screen_stat_handle_t FS_create_handle(void);
int FS_set_para(screen_stat_handle_t handle, int option, const void *value, int size);

// Return a field id (>= 0) or negative on failure.
int FS_register(screen_stat_handle_t handle, int style, int calc_type, const char *name);
int FS_register_histogram(screen_stat_handle_t handle, int calc_type, const char *name, long long lowest_trackable,
                          long long highest_trackable, int significant_figures);
int FS_register_ratio(screen_stat_handle_t handle, int numerator_id, int denominator_id, int scaling, int style,
                      int calc_type, const char *name);

// Adds to or sets a field; on a histogram, records one value. column_id is 0.
int FS_operate(screen_stat_handle_t handle, int id, int column_id, int op, long long value);

int FS_start(screen_stat_handle_t handle);
// Writes every output once now (file, statsd).
void FS_passive_output(screen_stat_handle_t handle);
void FS_stop(screen_stat_handle_t *handle);

// Process-wide Prometheus endpoint serving every handle's fields.
int FS_library_set_prometheus_port(unsigned short port);
int FS_library_set_prometheus_url_path(const char *url_path);
// Address the endpoint listens on; "0.0.0.0" unless set (before FS_library_init).
int FS_library_set_prometheus_bind(const char *address);
int FS_library_init(void);

#ifdef __cplusplus
}
#endif
