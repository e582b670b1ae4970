// Certificate-store health check: once a second, one plain HTTP request to the
// store on a fresh connection. Failures in a row are counted; the upstream leg
// passes new flows through while the count is above 3, so that streams do not
// wait on a store that is gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "key_keeper_internal.h"
#include "vexo_log.h"

namespace {

constexpr const char *kModule = "certstore_health_check";
// A store that accepts but never answers must count as down, not hold the
// check forever.
constexpr int kIoTimeoutSeconds = 3;
// The failed check after which the upstream leg treats the store as down
// (it passes new flows through while the count is above 3).
constexpr int kStoreDownChecks = 4;

class fd_guard {
  public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;

  private:
    int fd_;
};

// One check; null on success, else the failing step's message format with
// its errno in *err.
const char *__check_once(struct key_keeper *kk, int *err)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return *err = errno, "CertStore health check thread fail to create socket(), %s";
    fd_guard guard(fd);
    struct timeval tv = {kIoTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(kk->cert_store_port));
    if (inet_pton(AF_INET, kk->cert_store_host, &addr.sin_addr) != 1) {
        *err = EINVAL; // the check needs an IPv4 literal
        return "CertStore health check thread fail to connect(), %s";
    }
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0)
        return *err = errno, "CertStore health check thread fail to connect(), %s";

    static const char kTarget[] = "/ca?health_check=1";
    static const char kBody[] = "health check";
    char request[512];
    int len = snprintf(request, sizeof request,
                       "POST %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: curl/7.47.0\r\nAccept: */*\r\n"
                       "Content-Length: %d\r\n\r\n%s\r\n",
                       kTarget, kk->cert_store_host, static_cast<int>(kk->cert_store_port),
                       static_cast<int>(sizeof kBody - 1), kBody);
    // MSG_NOSIGNAL: a store that hung up must not raise SIGPIPE in the engine.
    if (send(fd, request, static_cast<size_t>(len), MSG_NOSIGNAL) != len)
        return *err = errno, "CertStore health check thread fail to write(), %s";

    char answer[1024];
    if (recv(fd, answer, sizeof answer, 0) < 0)
        return *err = errno, "CertStore health check thread fail to read(), %s";
    return nullptr;
}

void __health_check_loop(struct key_keeper *kk)
{
    prctl(PR_SET_NAME, "CertStore_health_check");
    Vexo_runtime_log(kk->logger, VEXO_LOG_INFO, kModule, "CertStore health check thread is running...");
    std::unique_lock<std::mutex> lk(kk->health_mu);
    while (!kk->health_stop) {
        lk.unlock();
        int err = 0;
        const char *failure = __check_once(kk, &err);
        if (failure == nullptr) {
            int failed = kk->store_unavailable.exchange(0, std::memory_order_relaxed);
            if (failed > 0) {
                Vexo_runtime_log(kk->logger, VEXO_LOG_FATAL, kModule,
                                 "CertStore health check: certstore is available again after %d failed checks",
                                 failed);
            }
        } else {
            int failed = kk->store_unavailable.fetch_add(1, std::memory_order_relaxed) + 1;
            // A lasting outage is logged when it changes state (first failed
            // check; the check after which new flows pass through), not
            // once a second for as long as it lasts.
            if (failed == 1 || failed == kStoreDownChecks) {
                Vexo_runtime_log(kk->logger, VEXO_LOG_FATAL, kModule, failure, strerror(err));
                Vexo_runtime_log(kk->logger, VEXO_LOG_FATAL, kModule,
                                 "CertStore health check thread on fail: certstore is unavailable !!!");
            }
        }
        lk.lock();
        kk->health_cv.wait_for(lk, std::chrono::seconds(1), [kk] { return kk->health_stop; });
    }
}

} // namespace

int health_check_start(struct key_keeper *kk)
{
    try {
        kk->health_thread = std::thread(__health_check_loop, kk);
    } catch (const std::system_error &e) {
        Vexo_runtime_log(kk->logger, VEXO_LOG_FATAL, "key_keeper_init",
                         "Failed at creating certstore health check thread: %s", e.what());
        return -1;
    }
    return 0;
}

// The engine never stops the check; tests and an orderly exit do, so the
// thread is joined rather than left running over a freed key keeper.
void health_check_stop(struct key_keeper *kk)
{
    if (!kk->health_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lk(kk->health_mu);
        kk->health_stop = true;
    }
    kk->health_cv.notify_all();
    kk->health_thread.join();
}
