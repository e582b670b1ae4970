// Socket I/O of a TLS leg: batched writes and reading ahead.
//
// libevent's TLS bufferevent takes one record per wake-up of the loop, and
// OpenSSL reads each record from the socket in two reads (header, body) and
// writes each record with a write of its own: a streaming flow cost a loop
// turn and four system calls per 16 KiB on each leg. Here:
//
// - writes: the leg's write BIO gathers records and hands them to the
//   socket a buffer at a time: when the buffer is full, when OpenSSL
//   flushes (end of a handshake flight, alerts), and when the relay has
//   passed on all it had (ssl_stream_flush). What the socket does not take
//   waits for it to become writable; the relay counts it as output still
//   to go (ssl_stream_unsent), so no end of file or close overtakes it.
// - reads: one socket read takes every record that has arrived, from the
//   handshake on (a handshake flight is several records, each read in two
//   socket reads otherwise); the relay empties the TLS object after each
//   read callback (ssl_stream_read_held), and once when both handshakes are
//   done, because records read ahead no longer show in the socket's
//   readiness.
//
// The buffers exist only while bytes wait in them: an idle flow holds none.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ssl_stream_internal.h"

namespace {

// Read-ahead buffer: up to four full records per socket read. OpenSSL
// releases it whenever it is empty (SSL_MODE_RELEASE_BUFFERS).
constexpr size_t kReadAheadLen = 4 * (16384 + 256);
// Write buffer: four full records per socket write.
constexpr size_t kWriteBatch = 4 * (16384 + 256);
// The clear text of one full record, and the room the write buffer must
// have to take it encrypted (the largest expansion TLS allows, and the
// header).
constexpr size_t kRecordPlain = 16384;
constexpr size_t kRecordRoom = kRecordPlain + 2048 + 5;

// ---------------------------------------------------------------- write BIO

struct batch {
    int fd;
    unsigned char *buf; // allocated while bytes wait
    size_t len;
    int error; // errno of a failed socket write; later writes fail with it
};

// Writes what waits to the socket. 1 when nothing waits any more, 0 when
// the socket took less (retry once it is writable), -1 on an error.
int __batch_send(struct batch *b)
{
    size_t off = 0;
    while (off < b->len) {
        // No SIGPIPE for a peer that has gone: the error ends the leg.
        ssize_t n = send(b->fd, b->buf + off, b->len - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        b->error = n < 0 ? errno : EPIPE;
        break;
    }
    if (off > 0) {
        memmove(b->buf, b->buf + off, b->len - off);
        b->len -= off;
    }
    if (b->error != 0) {
        // Nothing more will get through: what waits is let go.
        b->len = 0;
    }
    if (b->len == 0) {
        free(b->buf);
        b->buf = nullptr;
    }
    return b->error != 0 ? -1 : b->len == 0 ? 1 : 0;
}

int __bio_write(BIO *bio, const char *data, int size)
{
    auto *b = static_cast<struct batch *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (b->error != 0) {
        errno = b->error;
        return -1;
    }
    if (size <= 0) {
        return 0;
    }
    if (b->len + (size_t)size > kWriteBatch) {
        if (__batch_send(b) < 0) {
            errno = b->error;
            return -1;
        }
        if (b->len == kWriteBatch) {
            BIO_set_retry_write(bio);
            return -1;
        }
    }
    if (b->buf == nullptr) {
        b->buf = static_cast<unsigned char *>(malloc(kWriteBatch));
        if (b->buf == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    // OpenSSL writes the rest of a record that is taken in part later.
    size_t n = kWriteBatch - b->len < (size_t)size ? kWriteBatch - b->len : (size_t)size;
    memcpy(b->buf + b->len, data, n);
    b->len += n;
    return (int)n;
}

long __bio_ctrl(BIO *bio, int cmd, long num, void *ptr)
{
    auto *b = static_cast<struct batch *>(BIO_get_data(bio));
    switch (cmd) {
    case BIO_CTRL_FLUSH: {
        BIO_clear_retry_flags(bio);
        if (b->len == 0) {
            return 1;
        }
        int r = __batch_send(b);
        if (r == 0) {
            BIO_set_retry_write(bio);
        }
        return r > 0 ? 1 : r == 0 ? 0 : -1;
    }
    case BIO_CTRL_WPENDING:
        return (long)b->len;
    case BIO_CTRL_PENDING:
        return 0;
    case BIO_C_GET_FD:
        if (ptr != nullptr) {
            *static_cast<int *>(ptr) = b->fd;
        }
        return b->fd;
    case BIO_CTRL_GET_CLOSE:
        return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
    case BIO_CTRL_DUP:
        return 1;
    default:
        (void)num;
        return 0;
    }
}

int __bio_create(BIO *bio)
{
    BIO_set_data(bio, nullptr);
    return 1;
}

int __bio_destroy(BIO *bio)
{
    auto *b = static_cast<struct batch *>(BIO_get_data(bio));
    if (b != nullptr) {
        free(b->buf);
        delete b;
    }
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

BIO_METHOD *__batch_method()
{
    static BIO_METHOD *method;
    static std::once_flag once;
    std::call_once(once, [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "vrx batched socket writes");
        if (m != nullptr && BIO_meth_set_write(m, __bio_write) == 1 && BIO_meth_set_ctrl(m, __bio_ctrl) == 1 &&
            BIO_meth_set_create(m, __bio_create) == 1 && BIO_meth_set_destroy(m, __bio_destroy) == 1) {
            method = m;
        } else {
            BIO_meth_free(m);
        }
    });
    return method;
}

// ---------------------------------------------------------------- waits

// Hands what the write buffer gathered to the socket: true when some of it
// still waits for the socket to take it.
bool __flush_waits(SSL *ssl)
{
    BIO *wbio = SSL_get_wbio(ssl);
    return wbio != nullptr && BIO_flush(wbio) == 0 && BIO_should_retry(wbio);
}

// The socket is writable again: what waited goes, and the relay hears of
// it (its write callback, and its read callback if reading needed it).
void __writable_cb(evutil_socket_t, short, void *arg)
{
    auto *s = static_cast<struct ssl_stream *>(arg);
    struct bufferevent *bev = s->io_bev;
    if (bev == nullptr || s->ssl == nullptr) {
        return;
    }
    if (__flush_waits(s->ssl)) {
        event_add(s->io_wait, nullptr);
        return;
    }
    bufferevent_trigger(bev, EV_WRITE, BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
    if (s->io_read_waits) {
        s->io_read_waits = false;
        bufferevent_trigger(bev, EV_READ, BEV_TRIG_IGNORE_WATERMARKS | BEV_TRIG_DEFER_CALLBACKS);
    }
}

void __wait_writable(struct ssl_stream *s, struct bufferevent *bev)
{
    if (s->io_wait == nullptr) {
        s->io_wait = event_new(bufferevent_get_base(bev), s->fd, EV_WRITE, __writable_cb, s);
        if (s->io_wait == nullptr) {
            return;
        }
    }
    s->io_bev = bev;
    event_add(s->io_wait, nullptr);
}

// Reading ended on something other than "no more data yet": the side's
// event callback hears it as it would from the bufferevent itself.
void __report_end(struct ssl_stream *s, struct bufferevent *bev, int err)
{
    short what = BEV_EVENT_READING;
    if (err == SSL_ERROR_ZERO_RETURN) {
        what |= BEV_EVENT_EOF;
    } else {
        what |= BEV_EVENT_ERROR;
        s->held_error = ERR_peek_last_error();
    }
    ERR_clear_error();
    bufferevent_trigger_event(bev, what, BEV_TRIG_DEFER_CALLBACKS);
}

} // namespace

int ssl_stream_attach_socket(SSL *ssl, int fd)
{
    BIO_METHOD *method = __batch_method();
    BIO *rbio = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO *wbio = method != nullptr ? BIO_new(method) : nullptr;
    auto *b = new (std::nothrow) batch{fd, nullptr, 0, 0};
    if (rbio == nullptr || wbio == nullptr || b == nullptr) {
        BIO_free(rbio);
        BIO_free(wbio);
        delete b;
        return -1;
    }
    BIO_set_data(wbio, b);
    BIO_set_init(wbio, 1);
    SSL_set_bio(ssl, rbio, wbio);
    return 0;
}

void ssl_stream_flush(struct ssl_stream *s, struct bufferevent *bev)
{
    if (s == nullptr || s->ssl == nullptr || bev == nullptr) {
        return;
    }
    if (__flush_waits(s->ssl)) {
        __wait_writable(s, bev);
    }
}

void ssl_stream_send_close_notify(SSL *ssl)
{
    SSL_shutdown(ssl);
    // The notification must reach the socket before its end of file or its
    // close, not wait in the write buffer.
    (void)__flush_waits(ssl);
    ERR_clear_error();
}

size_t ssl_stream_write_now(struct ssl_stream *s, struct bufferevent *bev, struct evbuffer *src, size_t n)
{
    if (s == nullptr || s->ssl == nullptr || bev == nullptr || n == 0) {
        return 0;
    }
    SSL *ssl = s->ssl;
    BIO *wbio = SSL_get_wbio(ssl);
    // Only on a connection at rest: a handshake or renegotiation in
    // progress may want to read, and a write OpenSSL must retry belongs to
    // the bufferevent.
    if (wbio == nullptr || !SSL_is_init_finished(ssl) || SSL_renegotiate_pending(ssl)) {
        return 0;
    }
    bufferevent_lock(bev);
    size_t done = 0;
    struct evbuffer_ptr pos;
    evbuffer_ptr_set(src, &pos, 0, EVBUFFER_PTR_SET);
    while (done < n) {
        // A record is taken whole by the write buffer as long as it has
        // room for it, so SSL_write never has to be retried here.
        if ((size_t)BIO_wpending(wbio) + kRecordRoom > kWriteBatch) {
            (void)__flush_waits(ssl);
            if ((size_t)BIO_wpending(wbio) + kRecordRoom > kWriteBatch) {
                break;
            }
        }
        struct evbuffer_iovec v;
        if (evbuffer_peek(src, (ev_ssize_t)(n - done < kRecordPlain ? n - done : kRecordPlain), &pos, &v, 1) < 1) {
            break;
        }
        size_t len = v.iov_len < n - done ? v.iov_len : n - done;
        len = len < kRecordPlain ? len : kRecordPlain;
        ERR_clear_error();
        int w = SSL_write(ssl, v.iov_base, (int)len);
        if (w <= 0) {
            // Not expected on a connection at rest; the bufferevent meets
            // the same condition with the rest and reports it.
            ERR_clear_error();
            break;
        }
        done += (size_t)w;
        evbuffer_ptr_set(src, &pos, (size_t)w, EVBUFFER_PTR_ADD);
    }
    evbuffer_drain(src, done);
    bufferevent_unlock(bev);
    if (done > 0) {
        ssl_stream_flush(s, bev);
    }
    return done;
}

size_t ssl_stream_unsent(const struct ssl_stream *s)
{
    BIO *wbio = s != nullptr && s->ssl != nullptr ? SSL_get_wbio(s->ssl) : nullptr;
    return wbio != nullptr ? BIO_wpending(wbio) : 0;
}

size_t ssl_stream_read_held(struct ssl_stream *s, struct bufferevent *bev, bool read_ahead)
{
    if (s == nullptr || s->ssl == nullptr || bev == nullptr) {
        return 0;
    }
    SSL *ssl = s->ssl;
    bufferevent_lock(bev);
    // Without read-ahead OpenSSL only completes the record it holds part of:
    // this loop ends once what was read ahead is used up.
    SSL_set_read_ahead(ssl, 0);
    struct evbuffer *input = bufferevent_get_input(bev);
    size_t moved = 0;
    while (SSL_has_pending(ssl)) {
        struct evbuffer_iovec v;
        if (evbuffer_reserve_space(input, 16384, &v, 1) < 1) {
            break;
        }
        ERR_clear_error();
        int n = SSL_read(ssl, v.iov_base, (int)v.iov_len);
        if (n > 0) {
            v.iov_len = (size_t)n;
            evbuffer_commit_space(input, &v, 1);
            moved += (size_t)n;
            continue;
        }
        int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_WANT_WRITE) {
            // A record that needs an answer (a renegotiation) while the
            // socket takes no more.
            s->io_read_waits = true;
            __wait_writable(s, bev);
        } else if (err != SSL_ERROR_WANT_READ) {
            __report_end(s, bev, err);
        }
        ERR_clear_error();
        break;
    }
    if (read_ahead) {
        ssl_stream_read_ahead(ssl);
    } else {
        SSL_set_read_ahead(ssl, 0);
    }
    bufferevent_unlock(bev);
    return moved;
}

void ssl_stream_read_ahead(SSL *ssl)
{
    SSL_set_default_read_buffer_len(ssl, kReadAheadLen);
    SSL_set_read_ahead(ssl, 1);
}

bool ssl_stream_holds(const struct ssl_stream *s)
{
    return s != nullptr && s->ssl != nullptr && SSL_has_pending(s->ssl) == 1;
}

unsigned long ssl_stream_take_error(struct ssl_stream *s, struct bufferevent *bev)
{
    if (s != nullptr && s->held_error != 0) {
        unsigned long e = s->held_error;
        s->held_error = 0;
        return e;
    }
    return bev != nullptr ? bufferevent_get_openssl_error(bev) : 0;
}

void ssl_stream_io_stop(struct ssl_stream *s)
{
    if (s->io_wait != nullptr) {
        event_free(s->io_wait);
        s->io_wait = nullptr;
    }
    s->io_bev = nullptr;
    s->io_read_waits = false;
}
