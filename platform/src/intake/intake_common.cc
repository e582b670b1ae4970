/*
 * Helpers the intakes share: per-thread setup for an intake's own thread, and local-socket helpers
 * that bind a socket readable only by its owner, gather descriptors passed as SCM_RIGHTS, and
 * close them. intake_socket_collect_fds and intake_socket_close_fds work as a pair over the same
 * vector, so every descriptor a message carried can be closed when a hand-over is refused.
 */
#include "intake_common.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "breakpad.h"
#include "vrx_proxy.h"

void intake_thread_init(struct vrx_proxy *proxy, const char *name, char *affinity, size_t size)
{
    prctl(PR_SET_NAME, name);
    // A stack overflow here must still leave a crash file.
    breakpad_thread_init();
    affinity[0] = '\0';
    if (proxy->enable_cpu_affinity) {
        // Only the first entry of the mask is used: the thread is pinned to that one CPU.
        int cpu = (int)proxy->cpu_affinity_mask[0];
        vrx_thread_set_affinity(cpu);
        snprintf(affinity, size, "affinity cpu%d", cpu);
    }
}

int intake_socket_bind_owner_only(int fd, const char *path)
{
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    size_t len = strlen(path);
    // An empty path fails as well, with the same ENAMETOOLONG.
    if (len == 0 || len >= sizeof(sun.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(sun.sun_path, path, len + 1);
    // With umask 0177 the socket file is made with at most owner read and write, so there is no
    // moment when others could connect; chmod then sets 0600 exactly.
    mode_t old = umask(0177);
    int ret = bind(fd, (struct sockaddr *)&sun, sizeof(sun));
    // errno from bind is kept, since umask would otherwise decide what the caller sees; a chmod
    // failure returns -1 with chmod's own errno.
    int saved = errno;
    umask(old);
    if (ret == 0 && chmod(path, 0600) < 0) {
        return -1;
    }
    errno = saved;
    return ret;
}

int intake_socket_collect_fds(struct msghdr *msg, std::vector<int> *fds)
{
    int nr_headers = 0;
    if (msg->msg_controllen < sizeof(struct cmsghdr)) {
        return 0;
    }
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) {
            continue;
        }
        nr_headers++;
        // Every whole int after the header is one descriptor; memcpy is used because CMSG_DATA
        // need not be aligned for int.
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char *data = CMSG_DATA(c);
        for (size_t i = 0; i < n; i++) {
            int fd;
            memcpy(&fd, data + i * sizeof(int), sizeof(int));
            fds->push_back(fd);
        }
    }
    // Counts SCM_RIGHTS headers, not descriptors; the descriptors are appended to whatever fds
    // already holds.
    return nr_headers;
}

void intake_socket_close_fds(const std::vector<int> &fds)
{
    for (int fd : fds) {
        close(fd);
    }
}
