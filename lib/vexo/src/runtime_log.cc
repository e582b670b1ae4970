// Runtime log: named handles, one file each, filtered by level, backed by
// spdlog file sinks.
//
// Handles live for the whole process: worker threads keep the pointers, so a
// reconfiguration never frees one. Instead each handle writes through a sink
// that can be pointed at a new file under its own lock, which is what lets a
// SIGHUP move the output directory while other threads are logging.
#include "vexo_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "log_config.h"

namespace vexo {
namespace {

constexpr const char *kLinePattern = "%Y-%m-%d %H:%M:%S.%e %v";

// Forwards every record to a file sink that can be replaced at run time.
class RetargetSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit RetargetSink(std::unique_ptr<spdlog::sinks::sink> target) : target_(std::move(target)) {}

    void retarget(std::unique_ptr<spdlog::sinks::sink> target)
    {
        std::lock_guard<std::mutex> lk(mutex_);
        target_->flush();
        target_ = std::move(target);
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override { target_->log(msg); }
    void flush_() override { target_->flush(); }

private:
    std::unique_ptr<spdlog::sinks::sink> target_;
};

struct LogHandle {
    std::string name;
    std::atomic<int> level{VEXO_LOG_DEBUG};
    std::shared_ptr<RetargetSink> sink;
    std::shared_ptr<spdlog::logger> logger;
};

struct LogState {
    std::mutex mu; // guards everything below
    bool created = false;
    bool flusher_started = false;
    std::string conf_path;
    LogConfig cfg;
    std::unordered_map<std::string, LogHandle *> handles;
};

// Deliberately never destroyed: threads may still log while static
// destructors run at exit.
LogState *const g = new LogState();
std::atomic<int> g_min_level{VEXO_LOG_DEBUG};
std::atomic<bool> g_verbose{true};
std::mutex g_stderr_mu;

const char *level_name(int level)
{
    if (level >= VEXO_LOG_FATAL)
        return "FATAL";
    if (level >= VEXO_LOG_INFO)
        return "INFO";
    return "DEBUG";
}

spdlog::level::level_enum spd_level(int level)
{
    if (level >= VEXO_LOG_FATAL)
        return spdlog::level::critical;
    if (level >= VEXO_LOG_INFO)
        return spdlog::level::info;
    return spdlog::level::debug;
}

bool make_dirs(const std::string &dir)
{
    if (dir.empty())
        return false;
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        part = dir.substr(0, pos);
        if (part.empty() || part == "/")
            continue;
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Null when the file cannot be opened.
std::unique_ptr<spdlog::sinks::sink> open_file_sink(const LogConfig &cfg, const std::string &name)
{
    std::string path = cfg.dir + "/" + name + ".log";
    try {
        std::unique_ptr<spdlog::sinks::sink> s;
        if (cfg.rotate_size > 0)
            s = std::make_unique<spdlog::sinks::rotating_file_sink_st>(path, cfg.rotate_size, cfg.rotate_keep);
        else
            s = std::make_unique<spdlog::sinks::basic_file_sink_st>(path, false);
        s->set_pattern(kLinePattern);
        return s;
    } catch (const std::exception &) {
        return nullptr;
    }
}

// Handle names become file names: refuse anything that could leave the
// log directory.
bool valid_handle_name(const char *name)
{
    if (name == nullptr || name[0] == '\0' || strlen(name) > 200)
        return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    return strchr(name, '/') == nullptr;
}

// Buffered file output is flushed once a second so that operators tailing a
// file see recent lines; fatal messages are flushed at once.
void start_flusher_locked()
{
    if (g->flusher_started)
        return;
    g->flusher_started = true;
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            Vexo_runtime_log_flush();
        }
    }).detach();
}

// Applies a newly read configuration and reopens every file, so that a
// SIGHUP after an external rotation (files moved away) starts fresh files.
// -1 when some handle could not open its new file (it keeps the old one).
int apply_config_locked(const LogConfig &cfg)
{
    g_min_level.store(cfg.min_level, std::memory_order_relaxed);
    g->cfg = cfg;
    make_dirs(cfg.dir);
    int rc = 0;
    for (auto &[name, h] : g->handles) {
        auto sink = open_file_sink(cfg, name);
        if (!sink) {
            rc = -1;
            continue;
        }
        h->sink->retarget(std::move(sink));
    }
    return rc;
}

void write_stderr(const char *msg, size_t len)
{
    std::string line(msg, len);
    line.push_back('\n');
    std::lock_guard<std::mutex> lk(g_stderr_mu);
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// One message is one line: trailing newlines are dropped and other control
// characters escaped, so text from the network cannot forge log lines.
void sanitize(std::string *msg)
{
    while (!msg->empty() && (msg->back() == '\n' || msg->back() == '\r'))
        msg->pop_back();
    bool clean = true;
    for (unsigned char c : *msg) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            clean = false;
            break;
        }
    }
    if (clean)
        return;
    std::string out;
    out.reserve(msg->size() + 16);
    for (unsigned char c : *msg) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char esc[5];
            snprintf(esc, sizeof(esc), "\\x%02x", c);
            out += esc;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    msg->swap(out);
}

bool format_message(std::string *out, const char *fmt, va_list ap)
{
    char stack[1024];
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(stack, sizeof(stack), fmt, ap);
    if (n < 0) {
        va_end(ap2);
        return false;
    }
    if (static_cast<size_t>(n) < sizeof(stack)) {
        out->assign(stack, static_cast<size_t>(n));
    } else {
        out->resize(static_cast<size_t>(n) + 1);
        vsnprintf(out->data(), out->size(), fmt, ap2);
        out->resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return true;
}

} // namespace
} // namespace vexo

using namespace vexo;

extern "C" int Vexo_handle_runtime_log_creation(const char *conf_path)
{
    if (conf_path == nullptr)
        return -1;
    LogConfig cfg;
    if (load_log_config(conf_path, &cfg) != 0)
        return -1;
    try {
        std::lock_guard<std::mutex> lk(g->mu);
        g->conf_path = conf_path;
        int rc = 0;
        if (g->created) {
            rc = apply_config_locked(cfg);
        } else {
            g->cfg = cfg;
            g_min_level.store(cfg.min_level, std::memory_order_relaxed);
            make_dirs(cfg.dir); // a failure shows when the first handle is opened
            g->created = true;
        }
        start_flusher_locked();
        return rc;
    } catch (const std::exception &) {
        return -1;
    }
}

extern "C" int Vexo_handle_runtime_log_reconstruction(const char *conf_path)
{
    try {
        std::string path;
        {
            std::lock_guard<std::mutex> lk(g->mu);
            if (!g->created)
                return -1;
            path = conf_path ? conf_path : g->conf_path;
        }
        LogConfig cfg;
        if (load_log_config(path.c_str(), &cfg) != 0)
            return -1; // a broken file keeps the running configuration
        std::lock_guard<std::mutex> lk(g->mu);
        g->conf_path = path;
        return apply_config_locked(cfg);
    } catch (const std::exception &) {
        return -1;
    }
}

extern "C" void *Vexo_create_runtime_log_handle(const char *name, int level)
{
    if (!valid_handle_name(name))
        return nullptr;
    try {
        std::lock_guard<std::mutex> lk(g->mu);
        if (!g->created)
            return nullptr;
        auto it = g->handles.find(name);
        if (it != g->handles.end())
            return it->second; // the first creator's level stays
        make_dirs(g->cfg.dir);
        auto file = open_file_sink(g->cfg, name);
        if (!file)
            return nullptr;
        auto h = std::make_unique<LogHandle>();
        h->name = name;
        h->level.store(level, std::memory_order_relaxed);
        h->sink = std::make_shared<RetargetSink>(std::move(file));
        h->logger = std::make_shared<spdlog::logger>(name, h->sink);
        h->logger->set_level(spdlog::level::trace); // filtering is ours, before formatting
        h->logger->flush_on(spdlog::level::critical);
        LogHandle *raw = h.release();
        g->handles.emplace(raw->name, raw);
        return raw;
    } catch (const std::exception &) {
        return nullptr;
    }
}

extern "C" int Vexo_runtime_log_enabled(void *handle, int level)
{
    if (level < g_min_level.load(std::memory_order_relaxed))
        return 0;
    if (handle == nullptr)
        return g_verbose.load(std::memory_order_relaxed) ? 1 : 0;
    return level >= static_cast<LogHandle *>(handle)->level.load(std::memory_order_relaxed) ? 1 : 0;
}

extern "C" void Vexo_runtime_log(void *handle, int level, const char *module, const char *fmt, ...)
{
    if (fmt == nullptr || !Vexo_runtime_log_enabled(handle, level))
        return;
    try {
        std::string msg;
        va_list ap;
        va_start(ap, fmt);
        bool ok = format_message(&msg, fmt, ap);
        va_end(ap);
        if (!ok)
            return;
        sanitize(&msg);
        if (handle != nullptr) {
            auto *h = static_cast<LogHandle *>(handle);
            h->logger->log(spd_level(level), "{} {}: {}", level_name(level), module ? module : "-", msg);
        }
        if (g_verbose.load(std::memory_order_relaxed))
            write_stderr(msg.data(), msg.size());
    } catch (const std::exception &) {
        // Logging must never take the caller down; the message is lost.
    }
}

extern "C" void Vexo_set_verbose(int on)
{
    g_verbose.store(on != 0, std::memory_order_relaxed);
}

extern "C" int Vexo_get_verbose(void)
{
    return g_verbose.load(std::memory_order_relaxed) ? 1 : 0;
}

extern "C" void Vexo_runtime_log_flush(void)
{
    std::lock_guard<std::mutex> lk(g->mu);
    for (auto &[name, h] : g->handles) {
        try {
            h->sink->flush();
        } catch (const std::exception &) {
        }
    }
}
