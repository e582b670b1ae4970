// Recreating an established TCP connection in the local stack with Linux TCP
// repair: the engine then owns a socket that continues a connection it never
// saw being opened (the netfilter-queue intake builds both of a flow's
// sockets this way from the state DOV sends).
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

// One end of the connection.
struct tcp_restore_endpoint {
    struct sockaddr_storage addr; // family, port and address of this end
    uint32_t seq;                 // this end's next sequence number
    uint32_t ack;                 // this end's next expected sequence number
    uint16_t mss;
    uint16_t window; // receive window
    uint8_t wscale;
    uint8_t wscale_perm; // window scaling negotiated
    uint8_t ts;          // timestamps negotiated
    uint8_t sack;        // SACK permitted
};

struct tcp_restore_info {
    uint8_t cur_dir; // below 2: the packet travels from client to server
    struct tcp_restore_endpoint client;
    struct tcp_restore_endpoint server;
};

struct pkt_info;

// Reads both ends' restore values from a control block (a control message in
// wire form; elements 0 to 13, big-endian values; others are skipped).
// Returns 0, or -1 after logging which check the block failed. The
// addresses are not part of the block: see below.
int vrx_tcp_restore_info_parse_from_cmsg(const unsigned char *block, size_t length, struct tcp_restore_info *info,
                                         void *logger);

// Takes both ends' addresses and ports from a parsed packet: with cur_dir
// below 2 the packet's source is the client, otherwise its destination.
void vrx_tcp_restore_info_set_addresses(struct tcp_restore_info *info, const struct pkt_info *packet);

// Logs the restore state at debug level.
void vrx_tcp_restore_info_dump(const struct tcp_restore_info *info, void *logger);

// Returns a connected, established TCP socket bound to local's address and
// connected to remote's, with local's sequence numbers and the options both
// ends share; -1 with errno set on failure (EINVAL for a local address that
// is neither IPv4 nor IPv6, or a remote of another family). The socket is
// transparent (it may own a foreign address) and carries the intake's mark.
int vrx_tcp_restore_fd_create(const struct tcp_restore_endpoint *local, const struct tcp_restore_endpoint *remote,
                              void *logger);

// Closes a socket made by vrx_tcp_restore_fd_create without a word to the
// peer: back in repair mode, closing sends neither FIN nor RST, so a flow
// the engine could not take keeps going between its real ends.
void vrx_tcp_restore_fd_discard(int fd);
