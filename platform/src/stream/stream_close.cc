// The end of a stream: how a side ends (its end of file, error or reset),
// the half-close that follows it, close records, the sides closed, and,
// once both are closed or the stream is killed, the plugins' close
// callbacks and the stream's destruction with its access-log line, its
// counters and the return of the control message to DOV. Every stream ends
// in vrx_stream_destory, which this file alone defines (the hand-over and
// the TLS side call it for a flow that fails before it relays).
//
// Each direction ends on its own: when a side sends its end of file, what is
// still buffered toward the other side is written out first, then our end
// of file follows it there (shutdown SHUT_WR) while the other direction keeps
// flowing. A side is closed once nothing more can be read from it nor written
// to it; an error closes it at once. The stream ends when both sides are
// closed.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/bufferevent.h>

#include "future.h"
#include "sender_scm.h"
#include "vexo_log.h"
#include "vrx_stream_private.h"

namespace {

const char *__side_text(int dir)
{
    return dir == CONN_DIR_UPSTREAM ? "UPSTREAM" : "DOWNSTREAM";
}

// Whether the peer of a side has reset the connection: nothing can be
// written to it any more, whatever end of file was reported. A socket that
// has sent our end of file and then met the peer's is closed as well, in
// order: only one we have not shut counts.
bool __side_reset(const struct vrx_conn_private *conn)
{
    struct tcp_info info = {};
    socklen_t len = sizeof(info);
    return !conn->shut && conn->fd >= 0 && getsockopt(conn->fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
           info.tcpi_state == TCP_CLOSE;
}

// A side's part is over when nothing more will be written to it: its peer
// sends no more and its output is out. Then it gets our end of file, or is
// closed when it has nothing more to send either.
void __progress_side(struct vrx_stream_private *s, int dir)
{
    struct vrx_conn_private *conn = vrx_stream_conn(s, dir);
    if (conn == nullptr) {
        return;
    }
    struct vrx_conn_private *peer = vrx_stream_conn(s, !dir);
    if (peer != nullptr && !peer->eof) {
        return;
    }
    if (conn->writing || vrx_conn_output_length(conn) > 0) {
        return;
    }
    if (conn->eof || peer == nullptr) {
        if (!conn->recorded) {
            vrx_stream_add_close_record(s, VRX_CLOSE_FD_PEER, (enum vrx_conn_dir)dir);
        }
        vrx_stream_close_side(s, (enum vrx_conn_dir)dir);
    } else if (!conn->shut) {
        // A TLS side sends its close notification first.
        if (!vrx_stream_tls_shut_leg(s, (enum vrx_conn_dir)dir)) {
            shutdown(conn->fd, SHUT_WR);
        }
        conn->shut = true;
    }
}

const char *const g_close_kind_text[] = {"FD/PEER", "FD/EOF", "FD/ERR", "SSL/ERR", "SSL/TIMEOUT", "KEYKEEPER/ERR"};
constexpr int kNrCloseKinds = (int)(sizeof(g_close_kind_text) / sizeof(g_close_kind_text[0]));

// The close records joined by single blanks, or "-" when there are none, so
// that every field of the access line is a word and the line never ends in
// blanks (log readers split it on blanks).
void __stream_write_close_records(struct vrx_stream_private *s, char *buf, size_t size)
{
    size_t off = 0;
    snprintf(buf, size, "-");
    for (int i = 0; i < s->nr_close_records && off < size; i++) {
        const struct vrx_stream_close_record *r = &s->close_records[i];
        const char *kind = r->kind >= 0 && r->kind < kNrCloseKinds ? g_close_kind_text[r->kind] : "-";
        int n = snprintf(buf + off, size - off, "%s%s/%s", i > 0 ? " " : "", kind,
                         r->side == CONN_DIR_UPSTREAM ? "UP" : "DOWN");
        if (n < 0) {
            break;
        }
        off += (size_t)n;
    }
}

const char *__word_or_dash(const char *text)
{
    return text != nullptr && text[0] != '\0' ? text : "-";
}

void __stream_access_log(struct vrx_stream_private *s)
{
    if (s->logger == nullptr || !Vexo_runtime_log_enabled(s->logger, VEXO_LOG_INFO)) {
        return;
    }
    char records[2048];
    __stream_write_close_records(s, records, sizeof(records));
    Vexo_runtime_log(s->logger, VEXO_LOG_INFO, "access", "%d %d %d %s %s %s %s %s %s", s->fd_downstream,
                     s->fd_upstream, s->access_log_tag, __word_or_dash(s->head.addr_str),
                     s->passthrough ? "PASSTHROUGH" : "-", s->killed ? "KILL" : "-", records,
                     __word_or_dash(s->ssl_info_downstream), __word_or_dash(s->ssl_info_upstream));
}

void __stream_count_close(struct vrx_stream_private *s)
{
    vrx_proxy_stat_add(s->proxy, VRX_STAT_STM_CLS, 1);
    if (s->nr_close_records == 0) {
        return;
    }
    const struct vrx_stream_close_record *first = &s->close_records[0];
    bool up = first->side == CONN_DIR_UPSTREAM;
    switch (first->kind) {
    case VRX_CLOSE_FD_EOF:
        vrx_proxy_stat_add(s->proxy, up ? VRX_STAT_USTM_EOF : VRX_STAT_DSTM_EOF, 1);
        break;
    case VRX_CLOSE_FD_ERR:
    case VRX_CLOSE_SSL_ERR:
    case VRX_CLOSE_SSL_TIMEOUT:
        vrx_proxy_stat_add(s->proxy, up ? VRX_STAT_USTM_ERR : VRX_STAT_DSTM_ERR, 1);
        break;
    default:
        break;
    }
}

void __stream_cut_write_ctx(struct vrx_stream_write_ctx **slot)
{
    if (*slot != nullptr) {
        (*slot)->stream = nullptr;
        *slot = nullptr;
    }
}

// Both sides go, TLS legs first, with the sockets no connection object took
// and the TLS operations still pending.
void __stream_close_sides(struct vrx_stream_private *s)
{
    // The TLS legs (upstream, then downstream) are closed by the TLS layer
    // here, before their bufferevents go.
    vrx_stream_tls_close_leg(s, CONN_DIR_UPSTREAM);
    vrx_stream_tls_close_leg(s, CONN_DIR_DOWNSTREAM);
    __stream_cut_write_ctx(&s->write_ctx_up);
    __stream_cut_write_ctx(&s->write_ctx_down);
    vrx_conn_destroy(s->conn_upstream);
    vrx_conn_destroy(s->conn_downstream);
    s->conn_upstream = s->conn_downstream = nullptr;

    if (s->fd_downstream_owned >= 0) {
        close(s->fd_downstream_owned);
    }
    if (s->fd_upstream_owned >= 0) {
        close(s->fd_upstream_owned);
    }
    if (s->future_ssl_up != nullptr) {
        future_destroy(s->future_ssl_up);
    }
    if (s->future_ssl_down != nullptr) {
        future_destroy(s->future_ssl_down);
    }
}

// The control message goes back to DOV with what the flow learned.
void __stream_return_cmsg(struct vrx_stream_private *s)
{
    if (s->cmsg != nullptr) {
        if (s->proxy->scm_sender != nullptr) {
            sender_scm_cmsg_send(s->proxy->scm_sender, s->cmsg);
        }
        vrx_cmsg_destroy(s->cmsg);
    }
}

} // namespace

void vrx_stream_side_event(struct vrx_stream_private *s, enum vrx_conn_dir dir, short what, int err)
{
    struct vrx_conn_private *conn = vrx_stream_conn(s, dir);
    if (conn == nullptr) {
        return;
    }
    if (what & BEV_EVENT_ERROR) {
        // A TLS side has its error classified by the TLS layer here.
        if (vrx_stream_tls_leg(s, dir) != nullptr) {
            vrx_stream_tls_leg_error(s, (enum vrx_conn_dir)dir);
        } else if (err != 0) {
            Vexo_runtime_log(s->logger, VEXO_LOG_INFO, "vrx_stream_eventcb", "%s %s connection error, errno = %d, %s",
                             vrx_stream_addr_text(s), __side_text(dir), err, strerror(err));
        }
        vrx_stream_add_close_record(s, VRX_CLOSE_FD_ERR, (enum vrx_conn_dir)dir);
        if (what & BEV_EVENT_EOF) {
            vrx_stream_add_close_record(s, VRX_CLOSE_FD_EOF, (enum vrx_conn_dir)dir);
        }
        vrx_stream_close_side(s, (enum vrx_conn_dir)dir);
    } else if ((what & BEV_EVENT_WRITING) || __side_reset(conn)) {
        // A TLS side reports a peer that reset the connection as an unclean
        // end of file, not as an error, whether our write or our read met
        // the reset first. The side takes nothing more: kept open as a
        // half-closed side, what waits for it would never leave, and its
        // peer, held back by that output, would never be read again.
        if (!conn->recorded) {
            vrx_stream_add_close_record(s, VRX_CLOSE_FD_EOF, (enum vrx_conn_dir)dir);
        }
        vrx_stream_close_side(s, (enum vrx_conn_dir)dir);
    } else if (!conn->eof) {
        // A TLS side that ends before delivering a byte is reported to the
        // TLS layer here (client silence after a valid certificate).
        if ((dir == CONN_DIR_UPSTREAM ? s->bytes_upstream : s->bytes_downstream) == 0) {
            vrx_stream_tls_leg_zero_eof(s, (enum vrx_conn_dir)dir);
        }
        struct vrx_conn_private *peer = vrx_stream_conn(s, !dir);
        // The first direction to end names the cause; a side that ends after
        // its peer did is recorded as following it when it is closed.
        if (peer != nullptr && !peer->eof) {
            vrx_stream_add_close_record(s, VRX_CLOSE_FD_EOF, (enum vrx_conn_dir)dir);
        }
        conn->eof = true;
        vrx_conn_update_events(conn);
    }
    vrx_stream_progress(s);
}

int vrx_stream_progress(struct vrx_stream_private *s)
{
    if (!s->suspended) {
        __progress_side(s, CONN_DIR_DOWNSTREAM);
        __progress_side(s, CONN_DIR_UPSTREAM);
    }
    if (s->conn_downstream != nullptr || s->conn_upstream != nullptr) {
        return 0;
    }
    s->in_callback++;
    vrx_plugins_call_close(s);
    s->in_callback--;
    vrx_stream_destory(&s->head);
    return 1;
}

void vrx_stream_close_side(struct vrx_stream_private *s, enum vrx_conn_dir dir)
{
    struct vrx_conn_private *conn = vrx_stream_conn(s, dir);
    if (conn == nullptr) {
        return;
    }
    struct vrx_conn_private *other = vrx_stream_conn(s, !dir);
    // Later fragment writes toward this side fail; the other side no longer
    // waits for them.
    struct vrx_stream_write_ctx **slot = vrx_stream_write_ctx_slot(s, dir);
    if (*slot != nullptr) {
        (*slot)->stream = nullptr;
        *slot = nullptr;
        if (other != nullptr) {
            other->read_held = false;
        }
    }
    // A TLS side is closed through the TLS layer (close notification, then
    // its object freed) before its bufferevent goes.
    vrx_stream_tls_close_leg(s, dir);
    if (dir == CONN_DIR_UPSTREAM) {
        s->conn_upstream = nullptr;
    } else {
        s->conn_downstream = nullptr;
    }
    vrx_conn_destroy(conn);
    if (other != nullptr) {
        // Nothing will drain into this side any more: the other side reads
        // (and discards) again.
        other->backlogged = false;
        vrx_conn_update_events(other);
    }
}

void vrx_stream_add_close_record(struct vrx_stream_private *s, enum vrx_stream_close_kind kind,
                                 enum vrx_conn_dir side)
{
    struct vrx_conn_private *conn = vrx_stream_conn(s, side);
    if (conn != nullptr) {
        conn->recorded = true;
    }
    // Passthrough relays keep no close records.
    if (s->passthrough || s->nr_close_records >= VRX_STREAM_MAX_CLOSE_RECORDS) {
        return;
    }
    s->close_records[s->nr_close_records].kind = kind;
    s->close_records[s->nr_close_records].side = side;
    s->nr_close_records++;
}

void vrx_stream_kill_now(struct vrx_stream_private *s)
{
    // Zero linger: closing sends a reset to both peers.
    struct linger lg = {1, 0};
    if (s->conn_downstream != nullptr) {
        setsockopt(s->conn_downstream->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    if (s->conn_upstream != nullptr) {
        setsockopt(s->conn_upstream->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    vrx_proxy_stat_add(s->proxy, VRX_STAT_STM_KILL, 1);
    s->in_callback++;
    vrx_plugins_call_close(s);
    s->in_callback--;
    vrx_stream_destory(&s->head);
}

extern "C" void vrx_stream_destory(struct vrx_stream *stream)
{
    if (stream == nullptr) {
        return;
    }
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    __stream_access_log(s);
    vrx_stream_addr_free(s->head.addr);
    free(s->head.addr_str);
    s->head.addr = nullptr;
    s->head.addr_str = nullptr;

    __stream_close_sides(s);
    // Counted closed only once its sockets are: whoever waits for the count
    // (tests, a check of the descriptors after a load) then finds them given
    // back, not still open on the worker for a moment.
    __stream_count_close(s);
    __stream_return_cmsg(s);

    delete[] s->plugin_entries;
    vrx_proxy_thread_ctx_release(s->thread_ctx);
    delete[] s->ssl_info_downstream;
    delete[] s->ssl_info_upstream;
    delete s;
}
