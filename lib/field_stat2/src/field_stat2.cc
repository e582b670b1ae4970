// The C interface of field_stat2: handles, options, registration, updates and
// the periodic output.
#include "field_stat2.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "stat_handle.h"

using fs2::Field;
using fs2::FieldKind;
using fs2::Handle;

namespace {

// The limits leave no room for the terminator. read_text rejects a length equal to the limit, so a
// path may have at most 4095 characters and other texts 255.
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxShortText = 256;

Handle *as_handle(screen_stat_handle_t h) { return static_cast<Handle *>(h); }

// Accepts an int or a long long, told apart by size. A long long outside the 32-bit range, such as
// 5000000000, gives -EINVAL, and so does any other size, such as 2.
int read_int(const void *value, int size, int *out) {
    if (!value) {
        return -EINVAL;
    }
    if (size == static_cast<int>(sizeof(int))) {
        memcpy(out, value, sizeof(int));
        return 0;
    }
    if (size == static_cast<int>(sizeof(long long))) {
        long long v;
        memcpy(&v, value, sizeof(v));
        if (v < INT32_MIN || v > INT32_MAX) {
            return -EINVAL;
        }
        *out = static_cast<int>(v);
        return 0;
    }
    return -EINVAL;
}

// Strings come with their terminating zero counted in size; a string that
// fills size without one is taken up to size bytes.
int read_text(const void *value, int size, size_t max, std::string *out) {
    if (!value || size <= 0) {
        return -EINVAL;
    }
    size_t len = strnlen(static_cast<const char *>(value), static_cast<size_t>(size));
    if (len >= max) {
        return -EINVAL;
    }
    out->assign(static_cast<const char *>(value), len);
    return 0;
}

// Names must be non-empty, at most kMaxNameLength characters long and free of control characters.
// strnlen stops one past the limit, so a longer name is never scanned to its end.
bool valid_name(const char *name) {
    if (!name || !*name) {
        return false;
    }
    size_t len = strnlen(name, fs2::kMaxNameLength + 1);
    if (len > fs2::kMaxNameLength) {
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < ' ' || c == 0x7f) {  // would break the table and the statsd lines
            return false;
        }
    }
    return true;
}

// Called with h.mu held. ID_MASKED takes a field id rather than a flag and needs an existing
// scalar field.
int set_int_option(Handle &h, int option, int v) {
    fs2::Config &c = h.cfg;
    switch (option) {
    case PRINT_MODE:
        if (v != 1 && v != 2) {
            return -EINVAL;
        }
        c.print_mode = v;
        return 0;
    case STAT_CYCLE:
        if (v < 0) {
            return -EINVAL;
        }
        c.interval_s = v;
        return 0;
    // Accepted with any value and stored nowhere.
    case PRINT_TRIGGER:
        return 0;
    case CREATE_THREAD:
        c.create_thread = v != 0;
        return 0;
    case ID_MASKED: {
        Field *f = h.field(v);
        if (!f || f->kind != FieldKind::Scalar) {
            return -EINVAL;
        }
        f->ratio_source = true;
        return 0;
    }
    case FLUSH_BY_DATE:
        c.flush_by_date = v != 0;
        return 0;
    case STATS_SERVER_PORT:
        if (v < 0 || v > 65535) {
            return -EINVAL;
        }
        c.statsd_port = v;
        return 0;
    case STATS_FORMAT:
        if (v != 1 && v != 2) {
            return -EINVAL;
        }
        c.statsd_format = v;
        return 0;
    // The limit cannot fall below the number of fields already registered: with 10 registered, 9
    // is refused.
    case MAX_STAT_FIELD_NUM:
        if (v < 1 || v > fs2::kMaxFields || v < h.field_count.load(std::memory_order_relaxed)) {
            return -EINVAL;
        }
        c.max_fields = v;
        return 0;
    case METRIS_FORMAT:
        c.keep_names = v != 0;
        return 0;
    default:
        return -EINVAL;
    }
}

int set_text_option(Handle &h, int option, const std::string &text) {
    fs2::Config &c = h.cfg;
    switch (option) {
    case OUTPUT_DEVICE:
        c.output_file = text;
        return 0;
    case APP_NAME:
        c.app_name = text;
        return 0;
    case STATS_SERVER_IP:
        c.statsd_host = text;
        return 0;
    // The quantile text and values are replaced only after the whole text parses, so a bad setting
    // keeps the previous quantiles.
    case HISTOGRAM_GLOBAL_BINS: {
        std::vector<double> qs;
        if (!fs2::parse_quantiles(text.c_str(), &qs)) {
            return -EINVAL;
        }
        c.quantile_text = text;
        c.quantiles = std::move(qs);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

// Decides whether the value is read as text or as an integer. Unknown option numbers go the
// integer way and are refused by set_int_option's default.
bool is_text_option(int option) {
    return option == OUTPUT_DEVICE || option == APP_NAME || option == STATS_SERVER_IP ||
           option == HISTOGRAM_GLOBAL_BINS;
}

// Under h.mu: an existing field of that name is returned as it is, so two
// threads registering one name lazily get one field; otherwise make() builds
// it (null when it cannot be).
template <class Make>
int register_field(Handle &h, const char *name, FieldKind kind, Make make) {
    // Allocation failures from the map, the name string or the field vector surface as -ENOMEM. A
    // name already used by a field of another kind gives -EEXIST.
    try {
        std::lock_guard<std::mutex> lk(h.mu);
        auto it = h.ids_by_name.find(name);
        if (it != h.ids_by_name.end()) {
            Field *f = h.field(it->second);
            return f && f->kind == kind ? it->second : -EEXIST;
        }
        std::unique_ptr<Field> f = make();
        if (!f) {
            return -EINVAL;
        }
        f->name = name;
        f->kind = kind;
        // The name is recorded only for a stored field, so after -ENOSPC or -ENOMEM the same name
        // can be registered again.
        int id = h.add_field(std::move(f));
        if (id >= 0) {
            h.ids_by_name.emplace(name, id);
        }
        return id;
    } catch (...) {
        return -ENOMEM;
    }
}

// out_mu keeps the output thread and FS_passive_output from writing at the same time. elapsed is
// the seconds since the previous output or FS_start; for example, 10000 ms then 15000 ms gives
// 5.0, and it is 0.0 before any. The statsd sender is made on the first output that has a host and
// a port, and if that allocation fails the next output tries again.
void output_once(Handle &h) {
    std::lock_guard<std::mutex> lk(h.out_mu);
    fs2::HandleView view = fs2::take_view(h);
    int64_t now = fs2::monotonic_ms();
    double elapsed = h.last_output_ms ? static_cast<double>(now - h.last_output_ms) / 1000.0 : 0.0;
    h.last_output_ms = now;
    fs2::write_output_file(view, h, elapsed);
    if (!view.cfg.statsd_host.empty() && view.cfg.statsd_port > 0) {
        if (!h.statsd) {
            h.statsd.reset(new (std::nothrow) fs2::StatsdSender());
        }
        if (h.statsd) {
            h.statsd->send(view.cfg.statsd_host, view.cfg.statsd_port, fs2::statsd_lines(view));
        }
    }
}

// thread_mu is held except during an output, so FS_stop can set stop_thread while an output runs
// and the loop check sees it. The wait returns true only once stop_thread is set; a timeout
// returns false and leads to one output.
void output_thread_main(Handle *h) {
    pthread_setname_np(pthread_self(), "fs2-output");
    std::unique_lock<std::mutex> lk(h->thread_mu);
    while (!h->stop_thread) {
        int interval;
        {
            std::lock_guard<std::mutex> cl(h->mu);
            // The interval is reread each round under h.mu, so a new STAT_CYCLE applies from the
            // next wait. A value set to 0 after start is waited as 1 second.
            interval = h->cfg.interval_s > 0 ? h->cfg.interval_s : 1;
        }
        if (h->thread_cv.wait_for(lk, std::chrono::seconds(interval), [h] { return h->stop_thread; })) {
            break;
        }
        lk.unlock();
        output_once(*h);
        lk.lock();
    }
}

}  // namespace

extern "C" {

// The handle joins the registry so the Prometheus endpoint renders it. If registering fails, the
// handle is deleted and null is returned.
screen_stat_handle_t FS_create_handle(void) {
    Handle *h = new (std::nothrow) Handle();
    if (!h) {
        return nullptr;
    }
    try {
        fs2::registry_add(h);
    } catch (...) {
        delete h;
        return nullptr;
    }
    return h;
}

// The value is parsed before h.mu is taken, and only the step that applies it runs under the lock.
// Waiters on thread_cv are notified after every call, whatever its result.
int FS_set_para(screen_stat_handle_t handle, int option, const void *value, int size) {
    Handle *h = as_handle(handle);
    if (!h) {
        return -EINVAL;
    }
    try {
        int rc;
        if (is_text_option(option)) {
            std::string text;
            rc = read_text(value, size, option == OUTPUT_DEVICE ? kMaxPath : kMaxShortText, &text);
            if (rc == 0) {
                std::lock_guard<std::mutex> lk(h->mu);
                rc = set_text_option(*h, option, text);
            }
        } else {
            int v = 0;
            rc = read_int(value, size, &v);
            if (rc == 0) {
                std::lock_guard<std::mutex> lk(h->mu);
                rc = set_int_option(*h, option, v);
            }
        }
        h->thread_cv.notify_all();
        return rc;
    } catch (...) {
        return -ENOMEM;
    }
}

// Styles are limited to FIELD through STATUS; the histogram style comes only from
// FS_register_histogram.
int FS_register(screen_stat_handle_t handle, int style, int calc_type, const char *name) {
    Handle *h = as_handle(handle);
    if (!h || !valid_name(name) || style < FS_STYLE_FIELD || style > FS_STYLE_STATUS ||
        (calc_type != FS_CALC_CURRENT && calc_type != FS_CALC_SPEED)) {
        return -EINVAL;
    }
    return register_field(*h, name, FieldKind::Scalar, [&] {
        auto f = std::make_unique<Field>();
        f->style = style;
        f->calc = calc_type;
        return f;
    });
}

int FS_register_histogram(screen_stat_handle_t handle, int calc_type, const char *name, long long lowest_trackable,
                          long long highest_trackable, int significant_figures) {
    Handle *h = as_handle(handle);
    if (!h || !valid_name(name) || (calc_type != FS_CALC_CURRENT && calc_type != FS_CALC_SPEED)) {
        return -EINVAL;
    }
    return register_field(*h, name, FieldKind::Histogram, [&]() -> std::unique_ptr<Field> {
        auto hist = fs2::HdrHistogram::create(lowest_trackable, highest_trackable, significant_figures);
        if (!hist) {
            return nullptr;
        }
        auto f = std::make_unique<Field>();
        f->style = FS_STYLE_HISTOGRAM;
        f->calc = calc_type;
        f->histogram = std::move(hist);
        return f;
    });
}

int FS_register_ratio(screen_stat_handle_t handle, int numerator_id, int denominator_id, int scaling, int style,
                      int calc_type, const char *name) {
    Handle *h = as_handle(handle);
    if (!h || !valid_name(name) || scaling < 1 || style < FS_STYLE_FIELD || style > FS_STYLE_STATUS ||
        (calc_type != FS_CALC_CURRENT && calc_type != FS_CALC_SPEED)) {
        return -EINVAL;
    }
    // Both sources must already be registered scalar fields, or the ratio is refused with -EINVAL.
    const Field *num = h->field(numerator_id);
    const Field *den = h->field(denominator_id);
    if (!num || !den || num->kind != FieldKind::Scalar || den->kind != FieldKind::Scalar) {
        return -EINVAL;
    }
    return register_field(*h, name, FieldKind::Ratio, [&] {
        auto f = std::make_unique<Field>();
        f->numerator = numerator_id;
        f->denominator = denominator_id;
        f->scaling = scaling;
        f->style = style;
        f->calc = calc_type;
        return f;
    });
}

// Updates take no lock. A scalar changes by one relaxed atomic operation, a histogram records
// value for both ADD and SET, and a ratio is refused because it is computed from its sources.
// column_id must be 0, and an unknown id gives -ENOENT.
int FS_operate(screen_stat_handle_t handle, int id, int column_id, int op, long long value) {
    Handle *h = as_handle(handle);
    if (!h || column_id != 0) {
        return -EINVAL;
    }
    Field *f = h->field(id);
    if (!f) {
        return -ENOENT;
    }
    switch (f->kind) {
    case FieldKind::Scalar:
        switch (op) {
        case FS_OP_ADD:
            f->value.fetch_add(value, std::memory_order_relaxed);
            return 0;
        case FS_OP_SET:
            f->value.store(value, std::memory_order_relaxed);
            return 0;
        case FS_OP_SUB:
            f->value.fetch_sub(value, std::memory_order_relaxed);
            return 0;
        default:
            return -EINVAL;
        }
    case FieldKind::Histogram:
        if (op != FS_OP_ADD && op != FS_OP_SET) {
            return -EINVAL;
        }
        f->histogram->record(value);
        return 0;
    case FieldKind::Ratio:
        return -EINVAL;  // computed from its sources
    }
    return -EINVAL;
}

// A second call returns 0 without doing anything. The output thread starts only with CREATE_THREAD
// set and a positive STAT_CYCLE; otherwise the caller drives FS_passive_output. last_output_ms is
// set here so the first elapsed time counts from the start.
int FS_start(screen_stat_handle_t handle) {
    Handle *h = as_handle(handle);
    if (!h) {
        return -EINVAL;
    }
    bool want_thread;
    {
        std::lock_guard<std::mutex> lk(h->mu);
        if (h->started) {
            return 0;
        }
        h->started = true;
        want_thread = h->cfg.create_thread && h->cfg.interval_s > 0;
    }
    {
        std::lock_guard<std::mutex> lk(h->out_mu);
        h->last_output_ms = fs2::monotonic_ms();
    }
    if (want_thread) {
        try {
            h->output_thread = std::thread(output_thread_main, h);
        } catch (...) {
            std::lock_guard<std::mutex> lk(h->mu);
            h->started = false;
            return -EAGAIN;
        }
    }
    return 0;
}

void FS_passive_output(screen_stat_handle_t handle) {
    Handle *h = as_handle(handle);
    if (!h) {
        return;
    }
    try {
        output_once(*h);
    } catch (...) {
        // An output lost to memory exhaustion is retried at the next interval.
    }
}

// The order matters. Leaving the registry first means no scrape reads the handle once it is
// deleted. stop_thread is set under thread_mu so the waiting thread cannot miss it between its
// check and its wait, and the thread is joined before delete. Finally the caller's handle is set
// to null.
void FS_stop(screen_stat_handle_t *handle) {
    if (!handle || !*handle) {
        return;
    }
    Handle *h = as_handle(*handle);
    fs2::registry_remove(h);
    {
        std::lock_guard<std::mutex> lk(h->thread_mu);
        h->stop_thread = true;
    }
    h->thread_cv.notify_all();
    if (h->output_thread.joinable()) {
        h->output_thread.join();
    }
    delete h;
    *handle = nullptr;
}

}  // extern "C"
