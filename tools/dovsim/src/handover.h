// What DOV puts on the engine's datagram socket for one flow: the control
// message as payload and the two connected sockets as SCM_RIGHTS, downstream
// (client side) first, then upstream (server side).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tlv_spec.h"

namespace dovsim {

// The elements every flow carries; per-flow values are filled by cmsg_build.
struct cmsg_template {
    uint32_t policy_id = 0;
    bool bare = false;              // only protocol, policy id, trace id
    std::vector<tlv_spec> extra;    // applied after the defaults, in order
    std::vector<uint16_t> omit;     // removed last
};

// Serialises the control message of one flow into `wire`. `protocol` is the
// protocol element's byte. Returns 0, or negative when the message cannot be
// built (an element set or serialisation failed).
int cmsg_build(const cmsg_template &t, uint8_t protocol, uint64_t trace_id, std::vector<unsigned char> &wire);

// Opens a non-blocking local socket of `type` (SOCK_DGRAM for the v2
// intake, SOCK_STREAM for v1) connected to `path`. Returns the descriptor,
// or -errno.
int engine_socket_open(const std::string &path, int type = SOCK_DGRAM);

// The DOV v1 record of one flow: `protocol` is the control message's byte
// (0 plain, 1 TLS). Returns 0 or -1.
int record_v1_build(uint8_t protocol, uint32_t policy_id, std::vector<unsigned char> &wire);

// Sends one message with `nfds` descriptors attached. Returns 0 or -errno
// (-EAGAIN when the engine's queue is full, -EMSGSIZE when a stream socket
// took only part of it).
int handover_send(int sock, const unsigned char *payload, size_t size, const int *fds, size_t nfds);

} // namespace dovsim
