// The relay: bufferevent callbacks of both relay modes, backpressure, and
// the bytes offered to the plugins. How a side ends, and the stream with it,
// is stream_close.cc's.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "vexo_log.h"
#include "vrx_stream_private.h"

namespace {

// A side stops reading once this much waits in the other side's output, and
// reads again when that output is down to the low mark. Bounds the memory of
// a flow whose receiver is slower than its sender.
constexpr size_t VRX_RELAY_OUTPUT_HIGH = 1024 * 1024;
constexpr size_t VRX_RELAY_OUTPUT_LOW = VRX_RELAY_OUTPUT_HIGH / 4;

bool __stream_ending(struct vrx_stream_private *s)
{
    return s->conn_downstream == nullptr || s->conn_upstream == nullptr || s->conn_downstream->eof ||
           s->conn_upstream->eof;
}

// After data went into peer's output: pause the reading side while the peer
// is behind, and ask to hear from the peer's write path once it caught up.
void __relay_check_backlog(struct vrx_conn_private *from, struct vrx_conn_private *peer)
{
    if (from->backlogged || evbuffer_get_length(bufferevent_get_output(peer->bev)) < VRX_RELAY_OUTPUT_HIGH) {
        return;
    }
    from->backlogged = true;
    vrx_conn_update_events(from);
    bufferevent_setwatermark(peer->bev, EV_WRITE, VRX_RELAY_OUTPUT_LOW, 0);
}

// Writes up to n bytes of src to the socket and drains what it took, like
// evbuffer_write_atmost, but with MSG_NOSIGNAL: a peer that has reset its
// connection costs an error here, not a SIGPIPE to the process. Returns the
// bytes written, or -1 (the bufferevent's own write meets the error again
// and reports it).
ssize_t __send_atmost(struct evbuffer *src, int fd, size_t n)
{
    constexpr int kMaxIov = 16;
    struct evbuffer_iovec chunks[kMaxIov];
    int nv = evbuffer_peek(src, (ev_ssize_t)n, nullptr, chunks, kMaxIov);
    if (nv <= 0) {
        return 0;
    }
    struct iovec iov[kMaxIov];
    size_t total = 0;
    int used = 0;
    for (; used < nv && used < kMaxIov && total < n; used++) {
        size_t len = chunks[used].iov_len < n - total ? chunks[used].iov_len : n - total;
        iov[used].iov_base = chunks[used].iov_base;
        iov[used].iov_len = len;
        total += len;
    }
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t)used;
    ssize_t written = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written > 0) {
        evbuffer_drain(src, (size_t)written);
    }
    return written;
}

// Hands n bytes of src to the peer. When nothing waits in the peer's output,
// they go straight to its socket (through its TLS leg, if it has one): most
// of the time the socket takes them all and the peer's write event never
// has to enter the loop. What the socket does not take (or an error, which
// the bufferevent's own write then meets and reports) continues through the
// peer's output, in order.
void __relay_to_peer(struct vrx_conn_private *peer, struct evbuffer *src, size_t n)
{
    struct evbuffer *out = bufferevent_get_output(peer->bev);
    if (n > 0 && evbuffer_get_length(out) == 0) {
        if (peer->direct_write) {
            ssize_t written = __send_atmost(src, peer->fd, n);
            if (written > 0) {
                n -= (size_t)written;
            }
        } else if (peer->ratelimit == nullptr) {
            n -= vrx_stream_tls_write_now(peer->stream, (enum vrx_conn_dir)peer->dir, src, n);
        }
    }
    if (n > 0) {
        evbuffer_remove_buffer(src, out, n);
    }
}

// What plugins wrote toward either side during their data callback leaves
// now, ahead of anything the relay forwards after it.
void __relay_send_staged(struct vrx_stream_private *s)
{
    for (int dir = 0; dir < 2; dir++) {
        struct vrx_conn_private *conn = vrx_stream_conn(s, dir);
        if (conn != nullptr && conn->staged != nullptr) {
            __relay_to_peer(conn, conn->staged, evbuffer_get_length(conn->staged));
        }
    }
}

void __relay_passthrough_move(struct vrx_stream_private *s, struct vrx_conn_private *conn)
{
    struct evbuffer *input = bufferevent_get_input(conn->bev);
    struct vrx_conn_private *peer = vrx_stream_conn(s, !conn->dir);
    if (peer == nullptr || peer->shut) {
        evbuffer_drain(input, evbuffer_get_length(input));
        return;
    }
    __relay_to_peer(peer, input, evbuffer_get_length(input));
    __relay_check_backlog(conn, peer);
}

// While a flow streams, one wake-up of the loop moves several reads' worth:
// after what was read went straight out, the relay reads the socket again
// itself, until it is drained, the peer's socket is full, or these limits
// (which keep the worker fair to its other flows) are reached.
constexpr int VRX_RELAY_MAX_TURNS = 16;
constexpr size_t VRX_RELAY_READ_SIZE = 256 * 1024;

bool __relay_can_read_more(struct vrx_stream_private *s, struct vrx_conn_private *conn)
{
    struct vrx_conn_private *peer = vrx_stream_conn(s, !conn->dir);
    return conn->direct_write && peer != nullptr && !peer->shut && !s->suspended && !s->killed && !conn->eof &&
           !conn->backlogged && !conn->read_held && !conn->deferring &&
           evbuffer_get_length(bufferevent_get_input(conn->bev)) == 0 &&
           evbuffer_get_length(bufferevent_get_output(peer->bev)) == 0;
}

// Reads once more from the side's socket into its input: what the socket
// holds now, up to the read size. Returns the bytes read, 0 when there is
// nothing (an end of file or an error is left for the bufferevent's next
// read, which reports it). Nothing is allocated for an empty socket, so an
// idle flow holds no buffer.
int __relay_read_more(struct vrx_conn_private *conn)
{
    int avail = 0;
    if (ioctl(conn->fd, FIONREAD, &avail) < 0 || avail <= 0) {
        return 0;
    }
    size_t want = (size_t)avail < VRX_RELAY_READ_SIZE ? (size_t)avail : VRX_RELAY_READ_SIZE;
    struct evbuffer *input = bufferevent_get_input(conn->bev);
    struct evbuffer_iovec v[2];
    // The bufferevent keeps the end of its input frozen outside its own
    // reads; this read stands in for one of those.
    evbuffer_unfreeze(input, 0);
    int nv = evbuffer_reserve_space(input, (ev_ssize_t)want, v, 2);
    ssize_t n = -1;
    if (nv > 0) {
        struct iovec iov[2];
        for (int i = 0; i < nv; i++) {
            iov[i].iov_base = v[i].iov_base;
            iov[i].iov_len = v[i].iov_len;
        }
        n = readv(conn->fd, iov, nv);
        size_t left = n > 0 ? (size_t)n : 0;
        int used = 0;
        for (; used < nv && left > 0; used++) {
            if (v[used].iov_len > left) {
                v[used].iov_len = left;
            }
            left -= v[used].iov_len;
        }
        evbuffer_commit_space(input, v, used);
    }
    evbuffer_freeze(input, 0);
    return n > 0 ? (int)n : 0;
}

void __relay_count(struct vrx_stream_private *s, int dir, uint64_t n)
{
    vrx_proxy_stat_add(s->proxy, VRX_STAT_STM_INCPT_B, (int64_t)n);
    if (dir == CONN_DIR_UPSTREAM) {
        vrx_proxy_stat_add(s->proxy, VRX_STAT_USTM_INCPT_B, (int64_t)n);
        s->bytes_upstream += n;
    } else {
        vrx_proxy_stat_add(s->proxy, VRX_STAT_DSTM_INCPT_B, (int64_t)n);
        s->bytes_downstream += n;
    }
}

// One round of plugin calls over what one side has buffered, and the
// decision applied. Returns 1 when the stream is gone; *rest tells that the
// decision took part of the bytes and left the rest buffered.
int __relay_inspect_once(struct vrx_stream_private *s, struct vrx_conn_private *conn, bool *rest)
{
    if (s->killed) {
        vrx_stream_kill_now(s);
        return 1;
    }
    int dir = conn->dir;
    struct evbuffer *input = bufferevent_get_input(conn->bev);
    struct vrx_conn_private *peer = vrx_stream_conn(s, !dir);
    if (peer == nullptr) {
        evbuffer_drain(input, evbuffer_get_length(input));
        return 0;
    }
    if (s->suspended) {
        return 0;
    }
    // A defer count lasts one round.
    if (conn->deferring) {
        bufferevent_setwatermark(conn->bev, EV_READ, 0, 0);
        conn->deferring = false;
    }
    size_t len = evbuffer_get_length(input);
    if (len == 0) {
        return 0;
    }
    if (!s->data_seen) {
        s->data_seen = true;
        vrx_proxy_stat_add(s->proxy, VRX_STAT_STM_INCPT, 1);
    }
    // The bytes are made contiguous only for a plugin that reads them.
    const unsigned char *data = nullptr;
    if (vrx_plugins_read_data(s)) {
        data = evbuffer_pullup(input, -1);
        if (data == nullptr) {
            return 0;
        }
    }
    s->forward_bytes = s->drop_bytes = s->defer_bytes = 0;
    s->in_callback++;
    bool outer = !s->staging;
    s->staging = true;
    enum vrx_stream_action action = vrx_plugins_call_data(s, (enum vrx_conn_dir)dir, data, len);
    s->in_callback--;
    if (outer) {
        s->staging = false;
        if (!s->killed) {
            __relay_send_staged(s);
        }
    }

    uint64_t applied = 0;
    switch (action) {
    case ACTION_FORWARD_DATA: {
        applied = s->forward_bytes != 0 ? s->forward_bytes : len;
        size_t n = applied < len ? (size_t)applied : len;
        if (peer->shut) {
            evbuffer_drain(input, n);
        } else {
            __relay_to_peer(peer, input, n);
        }
        break;
    }
    case ACTION_DROP_DATA:
        applied = s->drop_bytes != 0 ? s->drop_bytes : len;
        evbuffer_drain(input, applied < len ? (size_t)applied : len);
        break;
    case ACTION_DEFER_DATA:
        // Offer this side's data again only once that many bytes are here.
        if (s->defer_bytes > len) {
            size_t low = s->defer_bytes > SIZE_MAX / 2 ? SIZE_MAX / 2 : (size_t)s->defer_bytes;
            bufferevent_setwatermark(conn->bev, EV_READ, low, 0);
            conn->deferring = true;
        }
        break;
    default:
        break;
    }
    if (applied != 0) {
        __relay_count(s, dir, applied);
        *rest = applied < len;
    }
    if (s->killed) {
        vrx_stream_kill_now(s);
        return 1;
    }
    __relay_check_backlog(conn, peer);
    return 0;
}

// Rounds over one side's buffered bytes. A decision that took only part of
// them (one message of several that arrived together) has the rest offered
// again at once: those bytes are here already, and more may never come to
// bring them up again.
int __relay_inspect_round(struct vrx_stream_private *s, struct vrx_conn_private *conn)
{
    bool rest = true;
    while (rest) {
        rest = false;
        if (__relay_inspect_once(s, conn, &rest) != 0) {
            return 1;
        }
    }
    return 0;
}

void __stream_start_cb(evutil_socket_t, short, void *arg)
{
    auto *s = static_cast<struct vrx_stream_private *>(arg);
    vrx_splice_start(s);
    vrx_conn_update_events(s->conn_downstream);
    vrx_conn_update_events(s->conn_upstream);
}

} // namespace

void vrx_stream_passthrough_readcb(struct bufferevent *, void *arg)
{
    auto *conn = static_cast<struct vrx_conn_private *>(arg);
    struct vrx_stream_private *s = conn->stream;
    if (!s->data_seen) {
        s->data_seen = true;
        vrx_proxy_stat_add(s->proxy, VRX_STAT_STM_BYP, 1);
    }
    for (int turn = 1;; turn++) {
        __relay_passthrough_move(s, conn);
        if (turn == VRX_RELAY_MAX_TURNS || !__relay_can_read_more(s, conn) || __relay_read_more(conn) <= 0) {
            return;
        }
    }
}

void vrx_stream_inspect_readcb(struct bufferevent *, void *arg)
{
    auto *conn = static_cast<struct vrx_conn_private *>(arg);
    struct vrx_stream_private *s = conn->stream;
    for (int turn = 1;; turn++) {
        if (__relay_inspect_round(s, conn) != 0) {
            return;
        }
        if (turn == VRX_RELAY_MAX_TURNS || !__relay_can_read_more(s, conn)) {
            break;
        }
        if (__relay_read_more(conn) == 0) {
            break;
        }
    }
    // A TLS side may have read records ahead, which its socket no longer
    // shows as readable: they are taken every time, whatever the limits
    // above (one socket read's worth at most).
    bool read_ahead = !conn->deferring && conn->ratelimit == nullptr;
    if (vrx_stream_tls_read_held(s, (enum vrx_conn_dir)conn->dir, read_ahead) > 0 &&
        __relay_inspect_round(s, conn) != 0) {
        return;
    }
    if (__stream_ending(s)) {
        vrx_stream_progress(s);
    }
}

void vrx_stream_writecb(struct bufferevent *bev, void *arg)
{
    auto *conn = static_cast<struct vrx_conn_private *>(arg);
    struct vrx_stream_private *s = conn->stream;
    if (s->killed && s->in_callback == 0) {
        vrx_stream_kill_now(s);
        return;
    }
    // What the TLS layer gathered for this side's socket goes now.
    vrx_stream_tls_flush(s, (enum vrx_conn_dir)conn->dir);
    struct vrx_conn_private *other = vrx_stream_conn(s, !conn->dir);
    if (other != nullptr && other->backlogged &&
        evbuffer_get_length(bufferevent_get_output(bev)) <= VRX_RELAY_OUTPUT_LOW) {
        other->backlogged = false;
        vrx_conn_update_events(other);
        bufferevent_setwatermark(bev, EV_WRITE, 0, 0);
    }
    if (__stream_ending(s)) {
        vrx_stream_progress(s);
    }
}

void vrx_stream_eventcb(struct bufferevent *bev, short what, void *arg)
{
    auto *conn = static_cast<struct vrx_conn_private *>(arg);
    struct vrx_stream_private *s = conn->stream;
    int dir = conn->dir;
    int err = EVUTIL_SOCKET_ERROR();
    if (!(what & (BEV_EVENT_EOF | BEV_EVENT_ERROR))) {
        return;
    }
    // What arrived before the end is relayed first.
    if (evbuffer_get_length(bufferevent_get_input(bev)) > 0 || s->killed) {
        if (s->passthrough) {
            __relay_passthrough_move(s, conn);
        } else if (__relay_inspect_round(s, conn) != 0) {
            return;
        }
    }
    vrx_stream_side_event(s, (enum vrx_conn_dir)dir, what, err);
}

void vrx_stream_count_data(struct vrx_stream_private *s, enum vrx_conn_dir dir, uint64_t n)
{
    if (!s->data_seen) {
        s->data_seen = true;
        vrx_proxy_stat_add(s->proxy, s->passthrough ? VRX_STAT_STM_BYP : VRX_STAT_STM_INCPT, 1);
    }
    // A passthrough relay counts no intercepted bytes.
    if (!s->passthrough) {
        __relay_count(s, dir, n);
    }
}

int vrx_stream_start_relay_on_fds(struct vrx_stream_private *s)
{
    struct vrx_conn_private *down = vrx_conn_create(s, CONN_DIR_DOWNSTREAM, s->fd_downstream_owned, nullptr);
    struct vrx_conn_private *up =
        down != nullptr ? vrx_conn_create(s, CONN_DIR_UPSTREAM, s->fd_upstream_owned, nullptr) : nullptr;
    if (down == nullptr || up == nullptr) {
        vrx_conn_release(down);
        return -1;
    }
    s->conn_downstream = down;
    s->conn_upstream = up;
    int fd_down = s->fd_downstream_owned;
    int fd_up = s->fd_upstream_owned;
    s->fd_downstream_owned = -1;
    s->fd_upstream_owned = -1;
    // Relaying starts on the worker thread: from the moment it runs the
    // stream belongs to that thread alone and may end there at any time, so
    // nothing here touches it afterwards.
    struct timeval now = {0, 0};
    if (event_base_once(s->thread_ctx->evbase, -1, EV_TIMEOUT, __stream_start_cb, s, &now) != 0) {
        s->conn_downstream = nullptr;
        s->conn_upstream = nullptr;
        s->fd_downstream_owned = fd_down;
        s->fd_upstream_owned = fd_up;
        vrx_conn_release(down);
        vrx_conn_release(up);
        return -1;
    }
    return 0;
}
