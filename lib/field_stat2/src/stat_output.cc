// Rendering of a handle's values: the text table of the output file, statsd
// lines and the Prometheus exposition text.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "stat_handle.h"

namespace fs2 {

namespace {

// The format attribute lets the compiler check each appendf call's arguments against its
// printf-style format string.
void appendf(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Appends formatted text to out in at most two passes. The first pass formats into a 512-byte
// stack buffer and appends directly when the result fits. Otherwise n is the full length vsnprintf
// wanted, so the text is formatted again into a string of n + 1 bytes, leaving room for the
// terminating NUL, and then trimmed to n. A negative n (an encoding error) appends nothing.
void appendf(std::string *out, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    if (static_cast<size_t>(n) < sizeof(buf)) {
        out->append(buf, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf consumed ap, so the argument list has to be started again before the
    // second pass.
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    out->append(big);
}

// Formats the current local time with strftime; localtime_r fills a local tm, so no shared static
// result is involved.
std::string local_time_text(const char *fmt) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), fmt, &tm);
    return buf;
}

// A write may take fewer bytes than asked, so this loops until everything is written. EINTR is
// retried, and any other error returns -errno after a partial write. Returns 0 on success.
int write_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        off += static_cast<size_t>(n);
    }
    return 0;
}

// Creates the missing directories of the file's path, like "mkdir -p".
void make_parent_dirs(const std::string &path) {
    // Each prefix that ends at a '/' is created in turn, and failures such as an existing
    // directory are ignored. The search starts at index 1 so an absolute path's leading '/' does
    // not give an empty name. For "/t/sub/vrx.fs2" it creates "/t" and then "/t/sub", but never
    // the file's own name, because no '/' follows it.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        mkdir(dir.c_str(), 0755);
    }
}

// %.6g drops trailing zeros, so 0.25 prints as "0.25" and 0.5 as "0.5"; statsd and Prometheus
// values use this form.
std::string format_double(double d) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.6g", d);
    return buf;
}

}  // namespace

// Builds up to three sections (scalars, ratios, histograms), and each gets a header only when at
// least one field of that kind exists. The name column is at least 24 wide, or the longest name
// plus 2. previous must be indexed the same way as v.fields.
std::string render_table(const HandleView &v, const std::vector<int64_t> &previous, double elapsed_s,
                         const std::string &when) {
    size_t width = 24;
    for (const auto &f : v.fields) {
        width = std::max(width, f.name.size() + 2);
    }
    int w = static_cast<int>(width);
    std::string out;
    appendf(&out, "field_stat2  app: %s  time: %s  interval: %.2f s\n",
            v.cfg.app_name.empty() ? "-" : v.cfg.app_name.c_str(), when.c_str(), elapsed_s);

    bool any = false;
    for (size_t i = 0; i < v.fields.size(); ++i) {
        const FieldView &f = v.fields[i];
        if (f.kind != FieldKind::Scalar) {
            continue;
        }
        if (!any) {
            appendf(&out, "\n%-*s %20s %20s\n", w, "field", "value", "change");
            any = true;
        }
        if (f.style == 3) {  // a status is shown as it is
            appendf(&out, "%-*s %20" PRId64 " %20s\n", w, f.name.c_str(), f.value, "-");
        } else if (f.calc == 1) {
            // With calc 1 the change column is a rate per second, for example going from 10 to 25
            // over 2 s gives 7.50/s; an elapsed time of 0 gives 0.
            double rate = elapsed_s > 0 ? static_cast<double>(f.value - previous[i]) / elapsed_s : 0.0;
            appendf(&out, "%-*s %20" PRId64 " %18.2f/s\n", w, f.name.c_str(), f.value, rate);
        } else {
            // Otherwise the change is the plain difference since the previous output, so going
            // from 10 to 25 shows 15.
            appendf(&out, "%-*s %20" PRId64 " %20" PRId64 "\n", w, f.name.c_str(), f.value, f.value - previous[i]);
        }
    }

    any = false;
    for (const auto &f : v.fields) {
        if (f.kind != FieldKind::Ratio) {
            continue;
        }
        if (!any) {
            appendf(&out, "\n%-*s %20s\n", w, "ratio", "value");
            any = true;
        }
        appendf(&out, "%-*s %20.6f\n", w, f.name.c_str(), f.ratio);
    }

    any = false;
    for (const auto &f : v.fields) {
        if (f.kind != FieldKind::Histogram) {
            continue;
        }
        if (!any) {
            appendf(&out, "\n%-*s %12s %12s %12s %14s", w, "histogram (since start)", "count", "min", "max", "mean");
            // Quantile headers come from the handle's quantile list, and each row prints
            // quantile_values in that same order.
            for (double q : v.cfg.quantiles) {
                appendf(&out, " %12s", quantile_suffix(q).c_str());
            }
            out.push_back('\n');
            any = true;
        }
        // mean = sum / count, so values 1..100 give 5050 / 100 = 50.50; an empty histogram shows 0
        // rather than dividing by zero.
        double mean = f.count ? static_cast<double>(f.sum) / static_cast<double>(f.count) : 0.0;
        appendf(&out, "%-*s %12" PRId64 " %12" PRId64 " %12" PRId64 " %14.2f", w, f.name.c_str(), f.count, f.min,
                f.max, mean);
        for (int64_t qv : f.quantile_values) {
            appendf(&out, " %12" PRId64, qv);
        }
        out.push_back('\n');
    }
    return out;
}

// Does nothing and returns 0 when no output file is set. Returns 0 or a negative errno.
int write_output_file(const HandleView &v, Handle &h, double elapsed_s) {
    if (v.cfg.output_file.empty()) {
        return 0;
    }
    std::vector<int64_t> previous(v.fields.size(), 0);
    for (size_t i = 0; i < v.fields.size(); ++i) {
        // Each field's last_output is swapped for the value in this view, so the next output's
        // change column is measured from this one. Ids that no longer resolve keep a previous
        // value of 0.
        if (Field *f = h.field(v.fields[i].id)) {
            previous[i] = f->last_output;
            f->last_output = v.fields[i].value;
        }
    }
    std::string text = render_table(v, previous, elapsed_s, local_time_text("%Y-%m-%d %H:%M:%S"));

    std::string path = v.cfg.output_file;
    // With flush_by_date, the local date is added as a ".YYYY-MM-DD" suffix, so each day's tables
    // go to their own file.
    if (v.cfg.flush_by_date) {
        path += local_time_text(".%Y-%m-%d");
    }
    make_parent_dirs(path);

    // Mode 2 appends each table plus a blank line to the same file instead of replacing it.
    if (v.cfg.print_mode == 2) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            return -errno;
        }
        text.push_back('\n');
        int rc = write_all(fd, text);
        close(fd);
        return rc;
    }

    // Readers see either the previous table or this one, never half of one.
    std::string tmp = path + ".tmp";
    // rename over the target replaces the file in one step, which is why the table is written to a
    // sibling ".tmp" first.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -errno;
    }
    int rc = write_all(fd, text);
    // A close error is reported only when the write succeeded, so the first error is the one
    // returned.
    if (close(fd) != 0 && rc == 0) {
        rc = -errno;
    }
    if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) {
        rc = -errno;
    }
    // On any failure the temporary file is removed, so no ".tmp" file is left beside the output.
    if (rc != 0) {
        unlink(tmp.c_str());
    }
    return rc;
}

namespace {

// statsd reserves ':', '|', '@', '#' and ','; they (and blanks) never pass.
std::string statsd_keep_name(const std::string &in) {
    // For example "a:b" becomes "a_b", while "conn(ms)" is kept as it is.
    std::string out = in;
    for (auto &c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7f || c == ':' || c == '|' || c == '@' || c == '#' || c == ',') {
            c = '_';
        }
    }
    return out;
}

std::string statsd_name(const Config &cfg, const std::string &name) {
    // keep_names (option 15) keeps names as registered apart from reserved characters; otherwise
    // sanitize_name applies, which turns "conn(ms)" into "conn_ms".
    return cfg.keep_names ? statsd_keep_name(name) : sanitize_name(name, false);
}

}  // namespace

// Every line is a gauge. Format 2 carries the application name as a "|#app:" tag; any other format
// puts it in front as a "<app>." prefix. An empty application name gives neither a prefix nor a
// tag.
std::vector<std::string> statsd_lines(const HandleView &v) {
    const Config &cfg = v.cfg;
    std::vector<std::string> lines;
    bool tagged = cfg.statsd_format == 2;
    std::string app = cfg.keep_names ? statsd_keep_name(cfg.app_name) : sanitize_name(cfg.app_name, false);
    std::string prefix = (!tagged && !cfg.app_name.empty()) ? app + "." : "";
    std::string tags = (tagged && !cfg.app_name.empty()) ? "|#app:" + app : "";

    auto gauge = [&](const std::string &name, const std::string &value, const std::string &extra_tag) {
        std::string line = prefix + name + ":" + value + "|g";
        if (tagged) {
            std::string t = tags;
            if (!extra_tag.empty()) {
                // An extra tag joins the app tag with a comma, or starts its own "|#" when there
                // is no app tag, which gives "conn_ms:50|g|#app:vrx3a,quantile:0.5".
                t += t.empty() ? "|#" + extra_tag : "," + extra_tag;
            }
            line += t;
        }
        lines.push_back(std::move(line));
    };

    for (const auto &f : v.fields) {
        std::string name = statsd_name(cfg, f.name);
        switch (f.kind) {
        case FieldKind::Scalar:
            gauge(name, std::to_string(f.value), "");
            break;
        case FieldKind::Ratio:
            gauge(name, format_double(f.ratio), "");
            break;
        case FieldKind::Histogram:
            // Bounded by both lengths, so a view with fewer quantile values than configured
            // quantiles never indexes past either vector. Untagged output puts the quantile in the
            // name instead, as in "conn_ms.p50".
            for (size_t i = 0; i < f.quantile_values.size() && i < cfg.quantiles.size(); ++i) {
                if (tagged) {
                    gauge(name, std::to_string(f.quantile_values[i]), "quantile:" + format_double(cfg.quantiles[i]));
                } else {
                    gauge(name + "." + quantile_suffix(cfg.quantiles[i]), std::to_string(f.quantile_values[i]), "");
                }
            }
            // count, sum and max always follow the quantiles; min and mean are not sent to statsd.
            gauge(name + ".count", std::to_string(f.count), "");
            gauge(name + ".sum", std::to_string(f.sum), "");
            gauge(name + ".max", std::to_string(f.max), "");
            break;
        }
    }
    return lines;
}

namespace {

struct Family {
    std::string type;
    // members holds one entry per contributing field, in the order the handles and their fields
    // were visited.
    std::vector<std::pair<uint64_t, std::vector<std::string>>> members;  // (handle seq, sample lines)
};

}  // namespace

// Names are "<app>_<field>" in the Prometheus charset. When two handles give
// the same name (two client instances with one application name), every
// sample of that family carries the label fs_handle so none hides another.
std::string prometheus_text(const std::vector<HandleView> &views) {
    // std::map sorts its keys, so order keeps the families in the order their names were first
    // seen.
    std::vector<std::string> order;
    std::map<std::string, Family> families;

    for (const auto &v : views) {
        std::string app = v.cfg.app_name.empty() ? "" : v.cfg.app_name + "_";
        for (const auto &f : v.fields) {
            std::string name = sanitize_name(app + f.name, true);
            std::string type = f.kind == FieldKind::Histogram ? "summary" : "gauge";
            auto it = families.find(name);
            if (it == families.end()) {
                it = families.emplace(name, Family{type, {}}).first;
                order.push_back(name);
            } else if (it->second.type != type) {
                // A field whose name matches an existing family of another type is left out of the
                // output.
                continue;  // one name cannot carry two types in one exposition
            }
            std::vector<std::string> samples;
            // "{labels}" is filled in below, once it is known whether the family is shared.
            if (f.kind == FieldKind::Scalar) {
                samples.push_back(name + "{} " + std::to_string(f.value));
            } else if (f.kind == FieldKind::Ratio) {
                samples.push_back(name + "{} " + format_double(f.ratio));
            } else {
                for (size_t i = 0; i < f.quantile_values.size() && i < v.cfg.quantiles.size(); ++i) {
                    samples.push_back(name + "{quantile=\"" + format_double(v.cfg.quantiles[i]) + "\"} " +
                                      std::to_string(f.quantile_values[i]));
                }
                samples.push_back(name + "_sum{} " + std::to_string(f.sum));
                samples.push_back(name + "_count{} " + std::to_string(f.count));
            }
            it->second.members.emplace_back(v.seq, std::move(samples));
        }
    }

    std::string out;
    for (const auto &name : order) {
        // operator[] only finds existing entries here, because order holds only names that were
        // inserted into families.
        const Family &fam = families[name];
        // A family is shared once it has more than one member; each sample then gets an fs_handle
        // label carrying its handle's seq.
        bool shared = fam.members.size() > 1;
        out += "# TYPE " + name + " " + fam.type + "\n";
        for (const auto &[seq, samples] : fam.members) {
            for (const auto &s : samples) {
                // Splits each sample at its braces. For example, "twin_MEM_USED{} 1" from handle 3
                // in a shared family becomes 'twin_MEM_USED{fs_handle="3"} 1', while an unshared
                // "vrx3a_stm_open{} 7" loses its empty braces and becomes "vrx3a_stm_open 7".
                size_t open = s.find('{');
                size_t close = s.find('}', open);
                std::string labels = s.substr(open + 1, close - open - 1);
                if (shared) {
                    std::string h = "fs_handle=\"" + std::to_string(seq) + "\"";
                    labels = labels.empty() ? h : h + "," + labels;
                }
                out += s.substr(0, open);
                if (!labels.empty()) {
                    out += "{" + labels + "}";
                }
                out += s.substr(close + 1) + "\n";
            }
        }
    }
    return out;
}

}  // namespace fs2
