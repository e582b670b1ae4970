// Body decoders: zlib for gzip and deflate (zlib-wrapped or raw), brotli for br.
#include <brotli/decode.h>
#include <zlib.h>

#include <climits>
#include <new>

#include "content_codec.h"
#include "http_content_encoding.h"
#include "vexo_log.h"

namespace vrx_codec {

void ContentDecoder::feed(const uint8_t *data, size_t len)
{
    // A finished or broken stream takes nothing more: holding on to the
    // caller's bytes would leave them to be read after they are gone.
    if (len == 0 || ended_ || error_ != 0)
        return;
    if (in_len_ == 0) {
        // Nothing left over: read the caller's bytes in place.
        owned_.clear();
        in_owned_ = false;
        in_ = data;
        in_len_ = len;
        return;
    }
    keep();
    owned_.insert(owned_.end(), data, data + len);
    in_ = owned_.data();
    in_len_ = owned_.size();
}

void ContentDecoder::keep()
{
    if (in_len_ == 0) {
        owned_.clear();
        in_owned_ = false;
        return;
    }
    if (in_owned_) {
        // Drop the decoded front so kept input never outgrows what is pending.
        owned_.erase(owned_.begin(), owned_.begin() + (in_ - owned_.data()));
    } else {
        owned_.assign(in_, in_ + in_len_);
        in_owned_ = true;
    }
    in_ = owned_.data();
}

void ContentDecoder::consumed(size_t n)
{
    in_ += n;
    in_len_ -= n;
}

long ContentDecoder::fail(long code)
{
    error_ = code;
    in_len_ = 0;
    out_pending_ = false;
    return code;
}

long ContentDecoder::fail_after(long code, size_t produced)
{
    fail(code);
    // Bytes decoded before the broken spot are good: they go out first and
    // the failure comes with the next call.
    return produced > 0 ? static_cast<long>(produced) : code;
}

long ContentDecoder::next(uint8_t *out, size_t cap)
{
    if (error_ != 0)
        return error_;
    if (ended_) {
        in_len_ = 0;
        return 0;
    }
    if ((in_len_ == 0 && !out_pending_) || cap == 0)
        return 0;
    return decode(out, cap);
}

namespace {

// A zlib header: compression method 8, a window of at most 32 KiB, and a
// check value that makes the first two bytes a multiple of 31.
bool looks_like_zlib_header(uint8_t cmf, uint8_t flg)
{
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

class ZlibDecoder final : public ContentDecoder {
  public:
    // Started at once for gzip (window bits 31). For "deflate" decode() starts
    // it at the first two bytes: most servers send the zlib-wrapped form, some
    // raw deflate data, and the header tells them apart.
    explicit ZlibDecoder(LogPlace log) : ContentDecoder(log) {}
    ~ZlibDecoder() override { end(); }

    bool start(int window_bits)
    {
        if (inflateInit2(&strm_, window_bits) != Z_OK)
            return false;
        live_ = true;
        return true;
    }

  protected:
    long decode(uint8_t *out, size_t cap) override
    {
        if (!live_) {
            if (in_len_ < 2)
                return 0; // the form is told by two bytes: wait for the second
            int bits = looks_like_zlib_header(in_[0], in_[1]) ? 15 : -15;
            if (!start(bits))
                return fail(Z_MEM_ERROR);
        }
        strm_.next_out = out;
        strm_.avail_out = static_cast<uInt>(cap > UINT_MAX ? UINT_MAX : cap);
        const uInt room = strm_.avail_out;
        // Runs at least once: output left inside zlib by a full buffer comes
        // out even with no new input.
        do {
            strm_.next_in = const_cast<Bytef *>(in_);
            strm_.avail_in = static_cast<uInt>(in_len_ > UINT_MAX ? UINT_MAX : in_len_);
            const uInt given = strm_.avail_in;
            int rc = inflate(&strm_, Z_NO_FLUSH);
            consumed(given - strm_.avail_in);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                in_len_ = 0;
                end();
                break;
            }
            if (rc == Z_BUF_ERROR)
                break; // no progress possible with this input
            if (rc != Z_OK) {
                end();
                // A preset dictionary is something HTTP never supplies: the
                // body cannot be decoded, which is a data error.
                return fail_after(rc == Z_NEED_DICT ? Z_DATA_ERROR : rc, room - strm_.avail_out);
            }
        } while (strm_.avail_out > 0 && in_len_ > 0);
        out_pending_ = !ended_ && strm_.avail_out == 0;
        return static_cast<long>(room - strm_.avail_out);
    }

  private:
    void end()
    {
        if (live_)
            inflateEnd(&strm_);
        live_ = false;
    }

    z_stream strm_{};
    bool live_ = false;
};

class BrotliDecoder final : public ContentDecoder {
  public:
    BrotliDecoder(BrotliDecoderState *state, LogPlace log) : ContentDecoder(log), state_(state) {}
    ~BrotliDecoder() override { end(); }

  protected:
    long decode(uint8_t *out, size_t cap) override
    {
        size_t avail_in = in_len_;
        const uint8_t *next_in = in_;
        size_t avail_out = cap;
        uint8_t *next_out = out;
        BrotliDecoderResult r =
            BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        consumed(in_len_ - avail_in);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            ended_ = true;
            in_len_ = 0;
        } else if (r == BROTLI_DECODER_RESULT_ERROR) {
            BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state_);
            Vexo_runtime_log(Vexo_create_runtime_log_handle(log_.handle, VEXO_LOG_DEBUG), VEXO_LOG_FATAL,
                             log_.module, "BrotliDecoderDecompressStream() failed: errno = %d, %s",
                             static_cast<int>(code), BrotliDecoderErrorString(code));
            end();
            bool alloc = code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES &&
                         code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES;
            return fail_after(alloc ? Z_MEM_ERROR : Z_DATA_ERROR, cap - avail_out);
        }
        // NEEDS_MORE_INPUT: all input taken; NEEDS_MORE_OUTPUT: out is full
        // and the decoder holds more.
        out_pending_ = r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        return static_cast<long>(cap - avail_out);
    }

  private:
    void end()
    {
        if (state_)
            BrotliDecoderDestroyInstance(state_);
        state_ = nullptr;
    }

    BrotliDecoderState *state_;
};

} // namespace

std::unique_ptr<ContentDecoder> ContentDecoder::create(uint16_t encoding, LogPlace log)
{
    switch (encoding) {
    case HTTP_ENCODING_GZIP: {
        auto dec = std::unique_ptr<ZlibDecoder>(new (std::nothrow) ZlibDecoder(log));
        if (!dec || !dec->start(31))
            return nullptr;
        return dec;
    }
    case HTTP_ENCODING_DEFLATE:
        return std::unique_ptr<ContentDecoder>(new (std::nothrow) ZlibDecoder(log));
    case HTTP_ENCODING_BR: {
        BrotliDecoderState *state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (!state)
            return nullptr;
        auto dec = std::unique_ptr<ContentDecoder>(new (std::nothrow) BrotliDecoder(state, log));
        if (!dec)
            BrotliDecoderDestroyInstance(state);
        return dec;
    }
    default:
        return nullptr;
    }
}

} // namespace vrx_codec
