// A stream's life: hand-over from the intake, initialisation on the two
// sockets, and destruction with its access-log line, counters and the return
// of the control message to DOV.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "future.h"
#include "sender_scm.h"
#include "vexo_log.h"
#include "vrx_stream_private.h"

namespace {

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

// Reads the protocol byte of a flow; negative errno when absent or malformed.
int __cmsg_get_protocol(struct vrx_cmsg *cmsg, unsigned char *protocol)
{
    uint16_t size = 0;
    int ret = vrx_cmsg_get_value(cmsg, VRX_CMSG_PROTOCOL, protocol, sizeof(*protocol), &size);
    if (ret == 0 && size != sizeof(*protocol)) {
        ret = -EINVAL;
    }
    return ret;
}

} // namespace

extern "C" struct vrx_stream *vrx_stream_create(struct vrx_proxy *proxy, struct vrx_thread_ctx *thread_ctx)
{
    auto *s = new (std::nothrow) vrx_stream_private{};
    if (s == nullptr) {
        return nullptr;
    }
    unsigned n = vrx_plugin_total_counts();
    if (n > 0) {
        s->plugin_entries = new (std::nothrow) vrx_plugin_entry[n]{};
        if (s->plugin_entries == nullptr) {
            delete s;
            return nullptr;
        }
        s->nr_plugin_entries = n;
    }
    s->thread_id = thread_ctx->thread_id;
    s->logger = proxy->logger;
    s->proxy = proxy;
    s->thread_ctx = thread_ctx;
    s->calling_plugin = -1;
    s->fd_downstream = s->fd_upstream = -1;
    s->fd_downstream_owned = s->fd_upstream_owned = -1;
    clock_gettime(CLOCK_MONOTONIC, &s->handed_over);
    vrx_proxy_stat_add(proxy, VRX_STAT_STM_OPEN, 1);
    return &s->head;
}

extern "C" int vrx_stream_option_set(struct vrx_stream *stream, enum vrx_stream_opt option, const void *value,
                                     size_t size)
{
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    switch (option) {
    case VRX_STREAM_OPT_PROTOCOL:
        if (size == sizeof(int)) {
            memcpy(&s->protocol, value, sizeof(int));
        }
        break;
    case VRX_STREAM_OPT_PASSTHROUGH:
        if (size >= 1) {
            s->passthrough = *static_cast<const unsigned char *>(value) != 0;
        }
        break;
    case VRX_STREAM_OPT_ACCESS_LOG_TAG:
        if (size == sizeof(int)) {
            memcpy(&s->access_log_tag, value, sizeof(int));
        }
        break;
    default:
        break;
    }
    return 0;
}

extern "C" void vrx_stream_cmsg_setup(struct vrx_stream *stream, struct vrx_cmsg *cmsg)
{
    vrx_stream_priv(stream)->cmsg = cmsg;
}

extern "C" int vrx_stream_init_by_fds(struct vrx_stream *stream, int fd_downstream, int fd_upstream)
{
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    s->fd_downstream = s->fd_downstream_owned = fd_downstream;
    s->fd_upstream = s->fd_upstream_owned = fd_upstream;

    s->head.addr = vrx_stream_addr_create_by_fd(fd_downstream, CONN_DIR_DOWNSTREAM);
    if (s->head.addr == nullptr) {
        Vexo_runtime_log(s->logger, VEXO_LOG_FATAL, "vrx_stream_init_by_fds",
                         "Failed to create address from fd %d, %d, terminate fds.", fd_downstream, fd_upstream);
        s->fd_downstream_owned = s->fd_upstream_owned = -1;
        return -1;
    }
    s->head.addr_str = vrx_stream_addr_to_str(s->head.addr);

    vrx_stream_sockopt_setup(s, fd_downstream, CONN_DIR_DOWNSTREAM);
    vrx_stream_sockopt_setup(s, fd_upstream, CONN_DIR_UPSTREAM);

    int ret = -1;
    switch (s->protocol) {
    case VRX_STREAM_PROTO_PLAIN:
        // Counted before relaying starts: from then on the stream may end on
        // its worker at any moment.
        vrx_proxy_stat_add(s->proxy, VRX_STAT_PLAIN, 1);
        ret = vrx_stream_start_relay_on_fds(s);
        if (ret < 0) {
            vrx_proxy_stat_add(s->proxy, VRX_STAT_PLAIN, -1);
        }
        break;
    case VRX_STREAM_PROTO_SSL:
        vrx_proxy_stat_add(s->proxy, VRX_STAT_SSL, 1);
        ret = vrx_stream_tls_engage(s);
        break;
    default:
        // Nothing would ever serve nor free such a stream.
        break;
    }
    if (ret < 0) {
        s->fd_downstream_owned = s->fd_upstream_owned = -1;
    }
    return ret;
}

extern "C" void vrx_stream_destory(struct vrx_stream *stream)
{
    if (stream == nullptr) {
        return;
    }
    struct vrx_stream_private *s = vrx_stream_priv(stream);
    __stream_access_log(s);
    __stream_count_close(s);

    vrx_stream_addr_free(s->head.addr);
    free(s->head.addr_str);
    s->head.addr = nullptr;
    s->head.addr_str = nullptr;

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

    if (s->cmsg != nullptr) {
        if (s->proxy->scm_sender != nullptr) {
            sender_scm_cmsg_send(s->proxy->scm_sender, s->cmsg);
        }
        vrx_cmsg_destroy(s->cmsg);
    }

    delete[] s->plugin_entries;
    vrx_proxy_thread_ctx_release(s->thread_ctx);
    delete[] s->ssl_info_downstream;
    delete[] s->ssl_info_upstream;
    delete s;
}

extern "C" int vrx_proxy_fds_accept(struct vrx_proxy *proxy, int fd_downstream, int fd_upstream,
                                    struct vrx_cmsg *cmsg)
{
    struct vrx_thread_ctx *ctx = vrx_proxy_thread_ctx_acquire(proxy);
    struct vrx_stream *stream = vrx_stream_create(proxy, ctx);
    if (stream == nullptr) {
        vrx_proxy_thread_ctx_release(ctx);
        vrx_cmsg_destroy(cmsg);
        return -1;
    }

    unsigned char protocol = 0;
    int ret = __cmsg_get_protocol(cmsg, &protocol);
    if (ret < 0) {
        Vexo_runtime_log(proxy->logger, VEXO_LOG_FATAL, "vrx_proxy_fds_accept",
                         "failed at fetch connection's protocol from cmsg: %s", strerror(-ret));
        vrx_stream_destory(stream);
        vrx_cmsg_destroy(cmsg);
        return -1;
    }
    // A protocol this engine does not know would leave a stream that nothing
    // serves nor frees: refuse the flow instead.
    if (protocol != VRX_STREAM_PROTO_PLAIN && protocol != VRX_STREAM_PROTO_SSL) {
        Vexo_runtime_log(proxy->logger, VEXO_LOG_FATAL, "vrx_proxy_fds_accept",
                         "unsupported connection protocol %u in cmsg, drop the incoming fds.", protocol);
        vrx_stream_destory(stream);
        vrx_cmsg_destroy(cmsg);
        return -1;
    }
    int proto = protocol;
    vrx_stream_option_set(stream, VRX_STREAM_OPT_PROTOCOL, &proto, sizeof(proto));
    vrx_stream_cmsg_setup(stream, cmsg);

    int32_t cmsg_passthrough = -1;
    if (proxy->tcp_options[VRX_TCP_ENABLE_OVERWRITE] <= 0) {
        uint16_t size = 0;
        int32_t value = -1;
        ret = vrx_cmsg_get_value(cmsg, VRX_CMSG_TCP_PASSTHROUGH, &value, sizeof(value), &size);
        if (ret == 0 && size != sizeof(value)) {
            ret = -EINVAL;
        }
        if (ret < 0) {
            Vexo_runtime_log(proxy->logger, VEXO_LOG_DEBUG, "vrx_proxy_fds_accept",
                             "failed at fetch connection's tcp_passthrough from cmsg: %s", strerror(-ret));
        } else {
            cmsg_passthrough = value;
        }
    }
    bool passthrough = proxy->passthrough_all_tcp != 0 || cmsg_passthrough > 0;
    if (passthrough) {
        unsigned char on = 1;
        int plain = VRX_STREAM_PROTO_PLAIN;
        vrx_stream_option_set(stream, VRX_STREAM_OPT_PASSTHROUGH, &on, sizeof(on));
        vrx_stream_option_set(stream, VRX_STREAM_OPT_PROTOCOL, &plain, sizeof(plain));
        proto = plain;
    }
    Vexo_runtime_log(proxy->logger, VEXO_LOG_DEBUG, "vrx_proxy_fds_accept",
                     "%p: fetch tcp options: cmsg's tcp_passthrough: %d, conf's tcp_passthrough: %d, enalbe "
                     "passthrough: %d",
                     (void *)stream, cmsg_passthrough, proxy->passthrough_all_tcp, passthrough ? 1 : 0);

    if (vrx_stream_init_by_fds(stream, fd_downstream, fd_upstream) < 0) {
        Vexo_runtime_log(proxy->logger, VEXO_LOG_FATAL, "vrx_proxy_fds_accept",
                         "%p, Fds(downstream = %d, upstream = %d, type = %d) accept failed.", (void *)stream,
                         fd_downstream, fd_upstream, proto);
        vrx_stream_destory(stream);
        return -1;
    }
    Vexo_runtime_log(proxy->logger, VEXO_LOG_DEBUG, "vrx_proxy_fds_accept",
                     "%p, Fds(downstream = %d, upstream = %d, type = %d) accepted.", (void *)stream, fd_downstream,
                     fd_upstream, proto);
    return 0;
}
