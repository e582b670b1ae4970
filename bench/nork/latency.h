// Latency recording for the reload benchmark: a log-linear histogram (about
// 1.5 % resolution, no allocation while recording) and what the kernel says
// a thread went through (context switches, faults, run-queue wait).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norkbench {

class Histogram {
public:
    Histogram() : counts_(kBuckets, 0) {}
    void add(uint64_t ns) {
        ++counts_[bucket(ns)];
        ++n_;
        if (ns > max_) max_ = ns;
    }
    void merge(const Histogram &o);
    uint64_t count() const { return n_; }
    uint64_t max() const { return max_; }
    // Upper bound of the bucket holding quantile q (0..1), in ns.
    uint64_t quantile(double q) const;

private:
    static constexpr int kSub = 64;  // buckets per power of two
    static constexpr int kBuckets = kSub * 40;
    static int bucket(uint64_t v);
    static uint64_t upper(int b);
    std::vector<uint64_t> counts_;
    uint64_t n_ = 0, max_ = 0;
};

// Per-thread kernel accounting, read before and after a call.
struct ThreadStat {
    long nvcsw = 0, nivcsw = 0, minflt = 0, majflt = 0;  // getrusage(RUSAGE_THREAD)
    uint64_t run_ns = 0, wait_ns = 0;                    // /proc/thread-self/schedstat
    // CLOCK_THREAD_CPUTIME_ID: exact, and without the time the hypervisor
    // or interrupts took from the thread while it was on its CPU.
    uint64_t cpu_ns = 0;
};

class ThreadStatReader {
public:
    ThreadStatReader();
    ~ThreadStatReader();
    ThreadStatReader(const ThreadStatReader &) = delete;
    ThreadStatReader &operator=(const ThreadStatReader &) = delete;
    void read(ThreadStat &out);

private:
    int fd_ = -1;
};

// Steal time of the machine (hypervisor took the CPU), in ns, from /proc/stat.
uint64_t steal_ns();

// Kernel thread id of the thread named `name` in this process, or -1.
int find_thread(const std::string &name);

// Online CPUs this process may run on.
std::vector<int> usable_cpus();
// 0 or -errno. tid 0: the calling thread.
int pin_thread(int tid, int cpu);

}  // namespace norkbench
