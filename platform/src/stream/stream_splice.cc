// The spliced relay: a stream whose bytes no plugin can see moves them from
// one socket to the other with splice(2) through a pipe, so they never enter
// user space. It keeps the bufferevent relay's behaviour: the same counters,
// close records and half-closes (the pipe toward a side stands in for its
// output: our end of file follows only once it is written out), and the pipe
// bounds the bytes in flight as the output watermark does.
//
// A direction holds a pipe only while bytes are in it; an empty pipe goes
// back to the worker's pool, so idle flows hold none and busy ones do not
// create a pipe per burst. Should no pipe be had (descriptor limit), the
// stream goes back to its bufferevents for good, bytes in flight first.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "vrx_stream_private.h"

namespace {

// Bytes in flight per direction: the bufferevent relay's output high mark.
constexpr int VRX_SPLICE_PIPE_SIZE = 1024 * 1024;
// Idle pipes a worker keeps for later bursts.
constexpr size_t VRX_SPLICE_POOL_MAX = 64;
// Reads per wake-up, as the bufferevent relay: fair to the worker's other
// flows.
constexpr int VRX_SPLICE_MAX_TURNS = 16;

struct splice_pipe {
    int rd;
    int wr;
};

std::atomic<int> g_pooled_fds{0};

// Each worker thread takes and gives back pipes on its own pool.
struct splice_pool {
    std::vector<splice_pipe> idle;
    ~splice_pool()
    {
        for (const splice_pipe &p : idle) {
            close(p.rd);
            close(p.wr);
        }
        g_pooled_fds.fetch_sub(2 * (int)idle.size(), std::memory_order_relaxed);
    }
};

thread_local splice_pool t_pool;

bool __pipe_take(struct vrx_conn_private *conn)
{
    if (conn->pipe_rd >= 0) {
        return true;
    }
    splice_pipe p;
    if (!t_pool.idle.empty()) {
        p = t_pool.idle.back();
        t_pool.idle.pop_back();
        g_pooled_fds.fetch_sub(2, std::memory_order_relaxed);
    } else {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0) {
            return false;
        }
        // Larger than the default 64 KiB when the user's pipe allowance
        // permits; the default works too, in more turns.
        (void)fcntl(fds[1], F_SETPIPE_SZ, VRX_SPLICE_PIPE_SIZE);
        p = {fds[0], fds[1]};
    }
    conn->pipe_rd = p.rd;
    conn->pipe_wr = p.wr;
    return true;
}

// An empty pipe goes back to the pool; one still holding bytes (a side
// closed before they were written) is closed with them.
void __pipe_give_back(struct vrx_conn_private *conn)
{
    if (conn->pipe_rd < 0) {
        return;
    }
    if (conn->pipe_len == 0 && t_pool.idle.size() < VRX_SPLICE_POOL_MAX) {
        t_pool.idle.push_back({conn->pipe_rd, conn->pipe_wr});
        g_pooled_fds.fetch_add(2, std::memory_order_relaxed);
    } else {
        close(conn->pipe_rd);
        close(conn->pipe_wr);
    }
    conn->pipe_rd = conn->pipe_wr = -1;
    conn->pipe_len = 0;
}

void __splice_conn_stop(struct vrx_conn_private *conn)
{
    if (conn->ev_read != nullptr) {
        event_free(conn->ev_read);
        conn->ev_read = nullptr;
    }
    if (conn->ev_write != nullptr) {
        event_free(conn->ev_write);
        conn->ev_write = nullptr;
    }
}

// Back to the bufferevents: what waits in a side's pipe moves to the front
// of its output (which is empty while spliced), so nothing is lost or
// reordered.
void __splice_fall_back(struct vrx_stream_private *s)
{
    struct vrx_conn_private *conns[2] = {s->conn_downstream, s->conn_upstream};
    for (struct vrx_conn_private *c : conns) {
        if (c == nullptr) {
            continue;
        }
        struct evbuffer *out = bufferevent_get_output(c->bev);
        while (c->pipe_len > 0) {
            int n = evbuffer_read(out, c->pipe_rd, (int)c->pipe_len);
            if (n <= 0) {
                break; // cannot happen with bytes in the pipe; keeps the loop bounded
            }
            c->pipe_len -= (size_t)n;
        }
        __pipe_give_back(c);
        __splice_conn_stop(c);
        c->splice = false;
        c->backlogged = false;
    }
    for (struct vrx_conn_private *c : conns) {
        if (c != nullptr) {
            vrx_conn_update_events(c);
        }
    }
}

// Writes the side's pipe to its socket. 0, or -1 with errno on an error of
// the socket.
int __splice_flush(struct vrx_conn_private *conn)
{
    while (conn->pipe_len > 0) {
        ssize_t n = splice(conn->pipe_rd, nullptr, conn->fd, nullptr, conn->pipe_len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            conn->pipe_len -= (size_t)n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return 0;
        }
        if (n == 0) {
            errno = EPIPE;
        }
        return -1;
    }
    return 0;
}

// A side whose socket failed: handled as the bufferevent's error event.
void __splice_error(struct vrx_conn_private *conn, int err)
{
    vrx_stream_side_event(conn->stream, conn->dir, BEV_EVENT_ERROR, err);
}

// Bytes nobody will receive any more (the peer is closed or got our end of
// file) are read and dropped, as the bufferevent relay drains them.
// Returns 1 when the side ended (end of file or error, already handled).
int __splice_discard(struct vrx_conn_private *conn, bool counted)
{
    struct vrx_stream_private *s = conn->stream;
    char buf[16384];
    for (int turn = 0; turn < VRX_SPLICE_MAX_TURNS; turn++) {
        ssize_t n = read(conn->fd, buf, sizeof(buf));
        if (n > 0) {
            if (counted) {
                vrx_stream_count_data(s, conn->dir, (uint64_t)n);
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return 0;
        }
        if (n == 0) {
            vrx_stream_side_event(s, conn->dir, BEV_EVENT_EOF, 0);
        } else {
            __splice_error(conn, errno);
        }
        return 1;
    }
    return 0;
}

void __splice_readcb(evutil_socket_t, short, void *arg)
{
    auto *from = static_cast<struct vrx_conn_private *>(arg);
    struct vrx_stream_private *s = from->stream;
    struct vrx_conn_private *to = vrx_stream_conn(s, !from->dir);
    if (to == nullptr || to->shut) {
        // As the bufferevent relay: dropped bytes toward a side that got
        // our end of file still count, toward a closed side they do not.
        __splice_discard(from, to != nullptr);
        return;
    }
    for (int turn = 0; turn < VRX_SPLICE_MAX_TURNS && to->pipe_len == 0; turn++) {
        if (!__pipe_take(to)) {
            __splice_fall_back(s);
            return;
        }
        ssize_t n = splice(from->fd, nullptr, to->pipe_wr, nullptr, (size_t)VRX_SPLICE_PIPE_SIZE,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) {
            __pipe_give_back(to);
            vrx_stream_side_event(s, from->dir, BEV_EVENT_EOF, 0);
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                break;
            }
            __splice_error(from, errno);
            return;
        }
        to->pipe_len += (size_t)n;
        vrx_stream_count_data(s, from->dir, (uint64_t)n);
        if (__splice_flush(to) < 0) {
            __splice_error(to, errno);
            return;
        }
    }
    if (to->pipe_len > 0) {
        // The receiver is behind: wait for its socket before reading more.
        from->backlogged = true;
        vrx_splice_update_events(from);
        vrx_splice_update_events(to);
    } else {
        __pipe_give_back(to);
    }
}

void __splice_writecb(evutil_socket_t, short, void *arg)
{
    auto *to = static_cast<struct vrx_conn_private *>(arg);
    struct vrx_stream_private *s = to->stream;
    if (__splice_flush(to) < 0) {
        __splice_error(to, errno);
        return;
    }
    if (to->pipe_len > 0) {
        return;
    }
    __pipe_give_back(to);
    vrx_splice_update_events(to);
    struct vrx_conn_private *from = vrx_stream_conn(s, !to->dir);
    if (from != nullptr && from->backlogged) {
        from->backlogged = false;
        vrx_splice_update_events(from);
    }
    // An ending stream waited for this output (our end of file follows it).
    if (from == nullptr || from->eof || to->eof) {
        vrx_stream_progress(s);
    }
}

void __event_want(struct event *ev, bool want)
{
    bool have = event_pending(ev, EV_READ | EV_WRITE, nullptr) != 0;
    if (want && !have) {
        event_add(ev, nullptr);
    } else if (!want && have) {
        event_del(ev);
    }
}

bool __splice_conn_start(struct vrx_conn_private *conn)
{
    struct event_base *base = conn->stream->thread_ctx->evbase;
    conn->ev_read = event_new(base, conn->fd, EV_READ | EV_PERSIST, __splice_readcb, conn);
    conn->ev_write = event_new(base, conn->fd, EV_WRITE | EV_PERSIST, __splice_writecb, conn);
    if (conn->ev_read == nullptr || conn->ev_write == nullptr) {
        __splice_conn_stop(conn);
        return false;
    }
    return true;
}

} // namespace

bool vrx_splice_start(struct vrx_stream_private *s)
{
    struct vrx_conn_private *down = s->conn_downstream;
    struct vrx_conn_private *up = s->conn_upstream;
    // Plugins see a plain stream's data (and hold its handle: a kill, a
    // suspension or a fragment write work on the bufferevents); a rate limit
    // or a TLS side needs them too.
    if (vrx_plugins_watch_streams() || down == nullptr || up == nullptr || !down->direct_write ||
        !up->direct_write || down->ratelimit != nullptr || up->ratelimit != nullptr ||
        vrx_stream_tls_leg(s, CONN_DIR_DOWNSTREAM) != nullptr || vrx_stream_tls_leg(s, CONN_DIR_UPSTREAM) != nullptr) {
        return false;
    }
    if (!__splice_conn_start(down)) {
        return false;
    }
    if (!__splice_conn_start(up)) {
        __splice_conn_stop(down);
        return false;
    }
    bufferevent_disable(down->bev, EV_READ | EV_WRITE);
    bufferevent_disable(up->bev, EV_READ | EV_WRITE);
    down->splice = up->splice = true;
    return true;
}

void vrx_splice_update_events(struct vrx_conn_private *conn)
{
    struct vrx_stream_private *s = conn->stream;
    __event_want(conn->ev_read, !s->suspended && !conn->eof && !conn->backlogged);
    __event_want(conn->ev_write, !s->suspended && conn->pipe_len > 0);
}

int vrx_splice_pooled_fds(void)
{
    return g_pooled_fds.load(std::memory_order_relaxed);
}

void vrx_splice_conn_free(struct vrx_conn_private *conn)
{
    __splice_conn_stop(conn);
    __pipe_give_back(conn);
    conn->splice = false;
}
