/*
 * Keeps a handle's fields and its place in the process-wide registry. Fields sit in chunks
 * allocated on demand and are published with release stores while add_field runs under h.mu.
 * take_view copies the configuration under h.mu and then reads each field atomically into a
 * HandleView for the writers. Handles enter the registry at creation and must leave it before
 * deletion, since registry_views reads every listed handle.
 */
#include "stat_handle.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fs2 {

Handle::Handle() {
    for (auto &c : chunks) {
        c.store(nullptr, std::memory_order_relaxed);
    }
}

Handle::~Handle() {
    for (auto &c : chunks) {
        delete c.load(std::memory_order_relaxed);
    }
}

// Runs under h.mu. The chunk pointer, then the slot, then field_count are stored with release, so
// a reader that sees the new count also sees the field. Failures leave field_count unchanged, and
// a throwing push_back reaches register_field's catch.
int Handle::add_field(std::unique_ptr<Field> f) {
    int id = field_count.load(std::memory_order_relaxed);
    if (id >= cfg.max_fields || id >= kMaxFields) {
        return -ENOSPC;
    }
    auto &slot = chunks[id >> kChunkBits];
    Chunk *c = slot.load(std::memory_order_relaxed);
    if (!c) {
        c = new (std::nothrow) Chunk();
        if (!c) {
            return -ENOMEM;
        }
        slot.store(c, std::memory_order_release);
    }
    owned.push_back(std::move(f));
    c->slots[id & (kChunkSize - 1)].store(owned.back().get(), std::memory_order_release);
    field_count.store(id + 1, std::memory_order_release);
    return id;
}

// Computes numerator * scaling / denominator as a double: 25 of 200 with scaling 100 gives 12.5.
double ratio_value(const Handle &h, const Field &f) {
    const Field *num = h.field(f.numerator);
    const Field *den = h.field(f.denominator);
    if (!num || !den) {
        return 0.0;
    }
    int64_t d = den->value.load(std::memory_order_relaxed);
    if (d == 0) {
        return 0.0;  // nothing asked yet: no meaningful ratio, shown as 0
    }
    int64_t n = num->value.load(std::memory_order_relaxed);
    return static_cast<double>(n) * static_cast<double>(f.scaling) / static_cast<double>(d);
}

// The configuration and count are taken together under h.mu, then fields are read without it. So
// values can come from slightly different moments, and fields added meanwhile wait for the next
// view. Quantiles use the copied configuration.
HandleView take_view(Handle &h) {
    HandleView v;
    int count;
    {
        std::lock_guard<std::mutex> lk(h.mu);
        v.cfg = h.cfg;
        count = h.field_count.load(std::memory_order_acquire);
    }
    v.seq = h.seq;
    v.fields.reserve(static_cast<size_t>(count));
    for (int id = 0; id < count; ++id) {
        const Field *f = h.field(id);
        if (!f) {
            continue;
        }
        FieldView fv;
        fv.id = id;
        fv.name = f->name;
        fv.kind = f->kind;
        fv.style = f->style;
        fv.calc = f->calc;
        switch (f->kind) {
        case FieldKind::Scalar:
            fv.value = f->value.load(std::memory_order_relaxed);
            break;
        case FieldKind::Ratio:
            fv.ratio = ratio_value(h, *f);
            break;
        case FieldKind::Histogram: {
            HdrHistogram::Snapshot snap = f->histogram->snapshot();
            fv.count = snap.total;
            fv.min = snap.min;
            fv.max = snap.max;
            fv.sum = snap.sum;
            for (double q : v.cfg.quantiles) {
                fv.quantile_values.push_back(f->histogram->value_at_quantile(snap, q));
            }
            break;
        }
        }
        v.fields.push_back(std::move(fv));
    }
    return v;
}

// For example, 12 s and 345678901 ns give 12345 ms.
int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Characters outside the allowed set become '_', runs of them collapse to one
// and a trailing one is dropped, so "read(MB)" reads as "read_MB".
std::string sanitize_name(const std::string &in, bool prometheus) {
    std::string out;
    out.reserve(in.size() + 1);
    bool pending = false;
    for (unsigned char c : in) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  (prometheus ? c == ':' : (c == '.' || c == '-'));
        if (!ok) {
            pending = true;
            continue;
        }
        if (pending && !out.empty() && out.back() != '_') {
            out.push_back('_');
        }
        pending = false;
        out.push_back(static_cast<char>(c));
    }
    if (out.empty()) {
        out.push_back('_');
    }
    if (prometheus && out[0] >= '0' && out[0] <= '9') {
        std::string prefixed(1, '_');
        prefixed += out;
        return prefixed;
    }
    return out;
}

// 0.5 -> "p50", 0.95 -> "p95", 0.999 -> "p99_9".
std::string quantile_suffix(double q) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%.4f", q * 100.0);
    std::string s(buf);
    while (!s.empty() && s.back() == '0') {
        s.pop_back();
    }
    if (!s.empty() && s.back() == '.') {
        s.pop_back();
    }
    for (auto &c : s) {
        if (c == '.') {
            c = '_';
        }
    }
    return "p" + s;
}

// Values may be separated by commas, spaces and tabs; each must lie in (0, 1], with at most
// kMaxQuantiles of them. "0.5 0.9" fails because a value must be followed by a comma or the end,
// and an empty list fails. errno is cleared so a range error from strtod is caught, and *out
// changes only on success.
bool parse_quantiles(const char *text, std::vector<double> *out) {
    std::vector<double> qs;
    const char *p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') {
            ++p;
        }
        if (!*p) {
            break;
        }
        char *end = nullptr;
        errno = 0;
        double q = strtod(p, &end);
        if (end == p || errno != 0 || !(q > 0.0 && q <= 1.0)) {
            return false;
        }
        if (qs.size() >= static_cast<size_t>(kMaxQuantiles)) {
            return false;
        }
        qs.push_back(q);
        p = end;
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (*p && *p != ',') {
            return false;
        }
    }
    if (qs.empty()) {
        return false;
    }
    *out = std::move(qs);
    return true;
}

namespace {

// next_seq starts at 1 and gives each added handle a distinct, increasing seq.
struct Registry {
    std::mutex mu;
    std::vector<Handle *> handles;
    uint64_t next_seq = 1;
};

// Never destroyed: the endpoint thread may still read it while the process
// runs its exit handlers.
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

}  // namespace

void registry_add(Handle *h) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    h->seq = r.next_seq++;
    r.handles.push_back(h);
}

void registry_remove(Handle *h) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    for (auto it = r.handles.begin(); it != r.handles.end(); ++it) {
        if (*it == h) {
            r.handles.erase(it);
            break;
        }
    }
}

// r.mu stays held while every view is taken, so registry_remove, and with it FS_stop's delete,
// waits for a scrape in progress. The lock order is registry, then handle.
std::vector<HandleView> registry_views() {
    Registry &r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    std::vector<HandleView> views;
    views.reserve(r.handles.size());
    for (Handle *h : r.handles) {
        views.push_back(take_view(*h));
    }
    return views;
}

}  // namespace fs2
