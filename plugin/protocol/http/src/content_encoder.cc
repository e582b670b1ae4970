// Body encoders: zlib for gzip and deflate, brotli for br, writing into a
// libevent buffer.
#include <brotli/encode.h>
#include <event2/buffer.h>
#include <zlib.h>

#include <climits>
#include <new>

#include "content_codec.h"
#include "http_content_encoding.h"
#include "vexo_log.h"

namespace vrx_codec {

int ContentEncoder::write(const uint8_t *data, size_t len, struct evbuffer *out, bool finish)
{
    if (failed_)
        return kEncodeEngineFailed;
    if (ended_ && len == 0 && finish)
        return kEncodeOk; // finishing twice is harmless; data after the end is the engine's to refuse
    static const uint8_t none = 0;
    in_ = len ? data : &none; // engines want a pointer even for no input
    in_len_ = len;
    for (bool first = true;; first = false) {
        struct evbuffer_iovec iov;
        if (evbuffer_reserve_space(out, kEncodeReserve, &iov, 1) < 1)
            return first ? kEncodeNoSpace : kEncodeNoMoreSpace;
        bool done = false;
        long produced = step(static_cast<uint8_t *>(iov.iov_base), iov.iov_len, finish, &done);
        iov.iov_len = produced > 0 ? static_cast<size_t>(produced) : 0;
        if (evbuffer_commit_space(out, &iov, iov.iov_len ? 1 : 0) != 0)
            return kEncodeCommitFailed;
        if (produced < 0) {
            failed_ = true; // a failed engine is never fed again
            return kEncodeEngineFailed;
        }
        if (done)
            return kEncodeOk;
    }
}

namespace {

class ZlibEncoder final : public ContentEncoder {
  public:
    explicit ZlibEncoder(LogPlace log) : ContentEncoder(log) {}
    ~ZlibEncoder() override
    {
        if (live_)
            deflateEnd(&strm_);
    }

    bool start(int window_bits)
    {
        live_ = deflateInit2(&strm_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        return live_;
    }

  protected:
    long step(uint8_t *out, size_t room, bool finish, bool *done) override
    {
        strm_.next_out = out;
        strm_.avail_out = static_cast<uInt>(room > UINT_MAX ? UINT_MAX : room);
        const uInt space = strm_.avail_out;
        while (strm_.avail_out > 0) {
            // zlib counts input in 32 bits: a larger write goes in slices and
            // only the last slice may finish the stream.
            const bool last = in_len_ <= UINT_MAX;
            strm_.next_in = const_cast<Bytef *>(in_);
            strm_.avail_in = static_cast<uInt>(last ? in_len_ : UINT_MAX);
            const uInt given = strm_.avail_in;
            int rc = deflate(&strm_, finish && last ? Z_FINISH : Z_NO_FLUSH);
            in_ += given - strm_.avail_in;
            in_len_ -= given - strm_.avail_in;
            if (rc == Z_STREAM_END) {
                ended_ = true;
                *done = true;
                break;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return -1;
            if (!finish && in_len_ == 0 && strm_.avail_out > 0) {
                *done = true; // all input taken, the rest waits in zlib
                break;
            }
            if (rc == Z_BUF_ERROR && strm_.avail_out > 0)
                return -1; // no progress with room and work left: zlib is stuck
        }
        return static_cast<long>(space - strm_.avail_out);
    }

  private:
    z_stream strm_{};
    bool live_ = false;
};

// Brotli's default quality (11) compresses at about a megabyte a second, far
// too slow for a worker that rewrites pages while flows wait; quality 5 keeps
// most of the gain at a hundred times the speed.
constexpr uint32_t kBrotliQuality = 5;

class BrotliEncoder final : public ContentEncoder {
  public:
    BrotliEncoder(BrotliEncoderState *state, LogPlace log) : ContentEncoder(log), state_(state) {}
    ~BrotliEncoder() override { BrotliEncoderDestroyInstance(state_); }

  protected:
    long step(uint8_t *out, size_t room, bool finish, bool *done) override
    {
        size_t avail_out = room;
        uint8_t *next_out = out;
        const BrotliEncoderOperation op = finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        while (avail_out > 0) {
            if (!BrotliEncoderCompressStream(state_, op, &in_len_, &in_, &avail_out, &next_out, nullptr)) {
                Vexo_runtime_log(Vexo_create_runtime_log_handle(log_.handle, VEXO_LOG_DEBUG), VEXO_LOG_FATAL,
                                 log_.module, "BrotliEncoderCompressStream() error.");
                return -1;
            }
            if (finish ? BrotliEncoderIsFinished(state_)
                       : in_len_ == 0 && !BrotliEncoderHasMoreOutput(state_)) {
                ended_ = finish;
                *done = true;
                break;
            }
        }
        return static_cast<long>(room - avail_out);
    }

  private:
    BrotliEncoderState *state_;
};

} // namespace

std::unique_ptr<ContentEncoder> ContentEncoder::create(uint16_t encoding, LogPlace log)
{
    switch (encoding) {
    case HTTP_ENCODING_GZIP:
    case HTTP_ENCODING_DEFLATE: {
        auto enc = std::unique_ptr<ZlibEncoder>(new (std::nothrow) ZlibEncoder(log));
        // "deflate" is sent zlib-wrapped (window bits 15): that is the form
        // HTTP defines and every client reads, where raw data is only
        // tolerated by some.
        if (!enc || !enc->start(encoding == HTTP_ENCODING_GZIP ? 31 : 15))
            return nullptr;
        return enc;
    }
    case HTTP_ENCODING_BR: {
        BrotliEncoderState *state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        if (!state)
            return nullptr;
        BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, kBrotliQuality);
        auto enc = std::unique_ptr<ContentEncoder>(new (std::nothrow) BrotliEncoder(state, log));
        if (!enc)
            BrotliEncoderDestroyInstance(state);
        return enc;
    }
    default:
        return nullptr;
    }
}

} // namespace vrx_codec
