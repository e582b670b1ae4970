// Internal model of a statistics handle: its options, its fields and the
// registry of live handles that the Prometheus endpoint serves.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hdr_histogram.h"

namespace fs2 {

enum class FieldKind { Scalar, Histogram, Ratio };

struct Field {
    std::string name;
    FieldKind kind = FieldKind::Scalar;
    int style = 0;
    int calc = 0;
    std::atomic<int64_t> value{0};
    // Ratio: value = numerator * scaling / denominator, computed at output.
    int numerator = -1;
    int denominator = -1;
    int scaling = 1;
    bool ratio_source = false;
    std::unique_ptr<HdrHistogram> histogram;
    // Value written by the previous file output, for the change column.
    // Touched only with the handle's output lock held.
    int64_t last_output = 0;
};

// Ids are dense; fields live in lazily allocated chunks that never move, so
// FS_operate can find a field without a lock while others register.
constexpr int kChunkBits = 8;
constexpr int kChunkSize = 1 << kChunkBits;
constexpr int kMaxChunks = 256;
constexpr int kMaxFields = kChunkSize * kMaxChunks;
constexpr int kMaxQuantiles = 16;
constexpr size_t kMaxNameLength = 255;

struct Config {
    std::string output_file;
    int print_mode = 1;       // 1 rewrite the table, 2 append
    int interval_s = 2;       // own output thread period
    int create_thread = 1;    // 1 FS_start runs the output thread
    int flush_by_date = 0;
    std::string app_name;
    std::string statsd_host;
    int statsd_port = 0;
    int statsd_format = 1;
    int max_fields = kMaxFields;
    int keep_names = 0;       // option 15
    std::string quantile_text = "0.5,0.8,0.9,0.95,0.99";
    std::vector<double> quantiles{0.5, 0.8, 0.9, 0.95, 0.99};
};

struct Chunk {
    std::atomic<Field *> slots[kChunkSize];
    Chunk() {
        for (auto &s : slots) {
            s.store(nullptr, std::memory_order_relaxed);
        }
    }
};

class StatsdSender;

struct Handle {
    Handle();
    ~Handle();

    uint64_t seq = 0;  // registry order, disambiguates equal names across handles

    std::mutex mu;  // options and registration; never held during I/O
    Config cfg;
    std::vector<std::unique_ptr<Field>> owned;
    std::unordered_map<std::string, int> ids_by_name;
    std::atomic<Chunk *> chunks[kMaxChunks];
    std::atomic<int> field_count{0};
    bool started = false;

    std::mutex out_mu;  // serialises outputs (own thread and FS_passive_output)
    std::unique_ptr<StatsdSender> statsd;
    int64_t last_output_ms = 0;

    std::mutex thread_mu;
    std::condition_variable thread_cv;
    bool stop_thread = false;
    std::thread output_thread;

    Field *field(int id) const {
        if (id < 0 || id >= field_count.load(std::memory_order_acquire)) {
            return nullptr;
        }
        Chunk *c = chunks[id >> kChunkBits].load(std::memory_order_acquire);
        return c ? c->slots[id & (kChunkSize - 1)].load(std::memory_order_acquire) : nullptr;
    }

    // With mu held. Returns the new id or a negative errno.
    int add_field(std::unique_ptr<Field> f);
};

// Values of one field taken for one output; a copy, so that it stays valid
// after the handle is gone.
struct FieldView {
    int id = 0;
    std::string name;
    FieldKind kind = FieldKind::Scalar;
    int style = 0;
    int calc = 0;
    int64_t value = 0;
    double ratio = 0.0;
    // Histograms: totals and the value at each configured quantile.
    int64_t count = 0;
    int64_t min = 0;
    int64_t max = 0;
    int64_t sum = 0;
    std::vector<int64_t> quantile_values;
};

struct HandleView {
    uint64_t seq = 0;
    Config cfg;
    std::vector<FieldView> fields;
};

HandleView take_view(Handle &h);
double ratio_value(const Handle &h, const Field &f);

// Output writers (out_mu held by the caller).
// previous[i] is the value of v.fields[i] at the previous output.
std::string render_table(const HandleView &v, const std::vector<int64_t> &previous, double elapsed_s,
                         const std::string &when);
// Writes the table to the configured file; updates each field's last output.
int write_output_file(const HandleView &v, Handle &h, double elapsed_s);
std::vector<std::string> statsd_lines(const HandleView &v);
std::string prometheus_text(const std::vector<HandleView> &views);

// Name helpers.
std::string sanitize_name(const std::string &in, bool prometheus);
std::string quantile_suffix(double q);
bool parse_quantiles(const char *text, std::vector<double> *out);

// Registry of live handles, for the process-wide endpoint.
void registry_add(Handle *h);
void registry_remove(Handle *h);
std::vector<HandleView> registry_views();

int64_t monotonic_ms();

class StatsdSender {
public:
    ~StatsdSender();
    // Sends the lines, packed into datagrams; resolves the target when it
    // changed. Returns the number of datagrams sent or negative.
    int send(const std::string &host, int port, const std::vector<std::string> &lines);

private:
    int fd_ = -1;
    std::string host_;
    int port_ = 0;
    struct sockaddr_storage addr_ {};
    socklen_t addr_len_ = 0;
    std::string failed_host_;
    int failed_port_ = 0;
    int64_t failed_at_ms_ = 0;
};

}  // namespace fs2
