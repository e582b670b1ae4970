/*
 * Counts latencies into a fixed array of buckets and samples what the kernel recorded for one
 * thread, with small helpers for machine steal time, finding a thread by name and CPU pinning.
 * Histograms only count, so per-thread copies can be merged and queried once the threads are done.
 * A ThreadStatReader opens the schedstat file once and rereads it on every read, so it has to be
 * built and read on the thread it describes.
 */
#include "latency.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace norkbench {

// Values below kSub get one bucket each; larger values share buckets by power of two, and anything
// past the table lands in the last bucket.
int Histogram::bucket(uint64_t v) {
    if (v < static_cast<uint64_t>(kSub)) return static_cast<int>(v);
    int exp = 63 - __builtin_clzll(v) - 5;  // v >> exp lands in [64, 128)
    int b = (exp + 1) * kSub + static_cast<int>((v >> exp) - kSub);
    return b < kBuckets ? b : kBuckets - 1;
}

uint64_t Histogram::upper(int b) {
    if (b < kSub) return static_cast<uint64_t>(b);
    int exp = b / kSub - 1;
    uint64_t sub = static_cast<uint64_t>(b % kSub + kSub);
    return ((sub + 1) << exp) - 1;
}

void Histogram::merge(const Histogram &o) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
    n_ += o.n_;
    if (o.max_ > max_) max_ = o.max_;
}

// The rank wanted is floor(q * n), capped at n - 1: n 1000, q 0.99 gives 990, so the answer is the
// first bucket whose running count exceeds 990. Capping by max_ keeps a bucket bound from
// exceeding any real sample.
uint64_t Histogram::quantile(double q) const {
    if (!n_) return 0;
    uint64_t want = static_cast<uint64_t>(q * static_cast<double>(n_));
    if (want >= n_) want = n_ - 1;
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
        seen += counts_[i];
        if (seen > want) return std::min(upper(i), max_);
    }
    return max_;
}

// /proc/thread-self resolves to the thread that opens it, so the descriptor belongs to the
// constructing thread; -1 on failure leaves run_ns and wait_ns untouched.
ThreadStatReader::ThreadStatReader() { fd_ = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC); }

ThreadStatReader::~ThreadStatReader() {
    if (fd_ >= 0) close(fd_);
}

void ThreadStatReader::read(ThreadStat &out) {
    struct rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    out.nvcsw = ru.ru_nvcsw;
    out.nivcsw = ru.ru_nivcsw;
    out.minflt = ru.ru_minflt;
    out.majflt = ru.ru_majflt;
    struct timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    out.cpu_ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    if (fd_ >= 0) {
        char buf[128];
        // pread at offset 0 rereads fresh figures each time without seeking.
        ssize_t n = pread(fd_, buf, sizeof buf - 1, 0);
        if (n > 0) {
            buf[n] = 0;
            unsigned long long run = 0, wait = 0;
            if (std::sscanf(buf, "%llu %llu", &run, &wait) == 2) {
                out.run_ns = run;
                out.wait_ns = wait;
            }
        }
    }
}

// The first line of /proc/stat sums all CPUs; its eighth number is steal time in clock ticks,
// turned into ns per tick (hz 100: 10,000,000). Returns 0 when the line or tick rate cannot be
// read.
uint64_t steal_ns() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    unsigned long long v[8] = {};
    in >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7];
    if (cpu != "cpu") return 0;
    long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? v[7] * (1000000000ull / static_cast<unsigned long long>(hz)) : 0;
}

int find_thread(const std::string &name) {
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    int found = -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // The kernel truncates comm to 15 bytes, so longer names never match.
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) {
            found = std::atoi(e->d_name);
            break;
        }
    }
    closedir(d);
    return found;
}

// Ascending CPU numbers from the calling thread's mask; empty when the mask cannot be read.
std::vector<int> usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) out.push_back(i);
    return out;
}

int pin_thread(int tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0 ? 0 : -errno;
}

}  // namespace norkbench
