/*
 * Builds what is handed to the engine for one flow and sends it. cmsg_build fills a control
 * message with the protocol, policy id and trace id, the default socket options and the template's
 * extras. It rebuilds the message when types are to be omitted, then serialises it.
 * record_v1_build writes the v1 record instead. engine_socket_open connects a local socket, and
 * handover_send sends one payload carrying at most 8 descriptors through SCM_RIGHTS.
 */
#include "handover.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "dov_v1_record.h"
#include "vrx_cmsg.h"

namespace dovsim {
namespace {

struct cmsg_deleter {
    void operator()(vrx_cmsg *m) const { vrx_cmsg_destroy(m); }
};
using cmsg_ptr = std::unique_ptr<vrx_cmsg, cmsg_deleter>;

// Stores the 4-byte value in host byte order.
int set_i32(vrx_cmsg *m, uint16_t type, int32_t v)
{
    return vrx_cmsg_set(m, type, &v, sizeof v);
}

// What a steering component fills in for a diverted flow that asks nothing
// special: no forced passthrough, Nagle off on both sides, kernel defaults
// for the rest (0 means "leave it").
int set_defaults(vrx_cmsg *m)
{
    // Return codes are ORed together, so any failed set makes the result non-zero.
    int rc = set_i32(m, VRX_CMSG_TCP_PASSTHROUGH, 0);
    for (uint16_t base : {uint16_t(VRX_CMSG_DOWNSTREAM_TCP_NODELAY), uint16_t(VRX_CMSG_UPSTREAM_TCP_NODELAY)}) {
        // Covers the seven consecutive types starting at each NODELAY (through USER_TIMEOUT):
        // NODELAY gets 1, the other six get 0.
        for (uint16_t i = 0; i < 7; ++i)
            rc |= set_i32(m, base + i, i == 0 ? 1 : 0);
    }
    return rc;
}

} // namespace

int cmsg_build(const cmsg_template &t, uint8_t protocol, uint64_t trace_id, std::vector<unsigned char> &wire)
{
    cmsg_ptr m(vrx_cmsg_init());
    if (!m)
        return -1;
    std::string trace = std::to_string(trace_id);
    int rc = vrx_cmsg_set(m.get(), VRX_CMSG_PROTOCOL, &protocol, 1);
    rc |= vrx_cmsg_set(m.get(), VRX_CMSG_POLICY_ID, &t.policy_id, sizeof t.policy_id);
    // The trace id travels as decimal text: 42 becomes "42", 2 bytes.
    rc |= vrx_cmsg_set(m.get(), VRX_CMSG_STREAM_TRACE_ID, trace.data(), static_cast<uint16_t>(trace.size()));
    if (!t.bare)
        rc |= set_defaults(m.get());
    for (const tlv_spec &e : t.extra)
        rc |= vrx_cmsg_set(m.get(), e.type, e.value.data(), static_cast<uint16_t>(e.value.size()));
    if (rc != 0)
        return -1;
    if (!t.omit.empty()) {
        // The codec has no removal; rebuild without the omitted types.
        cmsg_ptr kept(vrx_cmsg_init());
        if (!kept)
            return -1;
        for (unsigned type = 0; type < VRX_CMSG_NR_TYPES; ++type) {
            const vrx_cmsg_tlv *e = m->tlvs[type];
            if (!e || std::find(t.omit.begin(), t.omit.end(), type) != t.omit.end())
                continue;
            // Copies each kept element's value, whose size is its length minus the header.
            if (vrx_cmsg_set(kept.get(), static_cast<uint16_t>(type), e->value,
                             static_cast<uint16_t>(e->length - VRX_CMSG_TLV_HEADER_SIZE)) != 0)
                return -1;
        }
        m = std::move(kept);
    }
    // The buffer is sized exactly, and the write must fill all of it.
    uint16_t size = vrx_cmsg_serialize_size_get(m.get()), written = 0;
    wire.resize(size);
    if (vrx_cmsg_serialize(m.get(), wire.data(), size, &written) != 0 || written != size)
        return -1;
    return 0;
}

int record_v1_build(uint8_t protocol, uint32_t policy_id, std::vector<unsigned char> &wire)
{
    // The buffer is allocated at the maximum and shrunk to what was written. A write of 0 is
    // failure, and any non-zero protocol byte means TLS.
    wire.resize(DOV_V1_RECORD_MAX);
    size_t n = dov_v1_record_write(wire.data(), wire.size(), protocol ? DOV_V1_PROTOCOL_TLS : DOV_V1_PROTOCOL_TCP,
                                   policy_id);
    wire.resize(n);
    return n == 0 ? -1 : 0;
}

int engine_socket_open(const std::string &path, int type)
{
    sockaddr_un sun{};
    // The path needs room for its terminating NUL. sun is zero-initialised, so that NUL is already
    // in place.
    if (path.size() >= sizeof sun.sun_path)
        return -ENAMETOOLONG;
    int fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
        // errno is saved before close, which could overwrite it.
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

int handover_send(int sock, const unsigned char *payload, size_t size, const int *fds, size_t nfds)
{
    // control holds space for 8 descriptors at most, so more are refused.
    if (nfds > 8)
        return -EINVAL;
    iovec iov{const_cast<unsigned char *>(payload), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(8 * sizeof(int))];
    if (nfds > 0) {
        msg.msg_control = control;
        // The control length follows the real count: 2 descriptors give CMSG_SPACE(2 *
        // sizeof(int)).
        msg.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
        cmsghdr *h = CMSG_FIRSTHDR(&msg);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        h->cmsg_len = CMSG_LEN(nfds * sizeof(int));
        memcpy(CMSG_DATA(h), fds, nfds * sizeof(int));
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of a signal. Calls interrupted by a
        // signal are retried.
        n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -errno;
    // Sending fewer bytes than the payload counts as -EMSGSIZE.
    return static_cast<size_t>(n) == size ? 0 : -EMSGSIZE;
}

} // namespace dovsim
