// What the DOV intakes share: their threads, their socket files and the
// descriptors DOV passes over them.
#pragma once

#include <sys/socket.h>

#include <stddef.h>

#include <vector>

struct vrx_proxy;

// Run first by an intake's thread: names it, readies the crash reporter for
// it and, when affinity is on, pins it to the first CPU of the mask. The
// affinity text ("affinity cpu%d", or empty) is written to `affinity`.
void intake_thread_init(struct vrx_proxy *proxy, const char *name, char *affinity, size_t size);

// Binds `fd` to the local socket file `path` with owner-only permissions
// from the start: any process able to reach the socket could hand the engine
// flows to relay and intercept. 0, or -1 with errno set.
int intake_socket_bind_owner_only(int fd, const char *path);

// Appends every descriptor carried by every SCM_RIGHTS header of `msg` to
// `fds` and returns the number of such headers.
int intake_socket_collect_fds(struct msghdr *msg, std::vector<int> *fds);

void intake_socket_close_fds(const std::vector<int> &fds);
