// Streaming body codecs (gzip, deflate, br) shared by the HTTP/1 and HTTP/2
// plugins. Their C entry points (http_codec.h and the HTTP/2 plugin's
// http2_codec.h) are thin shells around these two classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct evbuffer;

namespace vrx_codec {

// Largest decoded piece handed out at once. A few KiB of gzip can expand to a
// GiB, so a body is never decoded into one allocation: the plugins get pieces
// of one TLS record's size, decoded into a buffer that exists only while a
// write runs, and a flow holds no output buffer between writes.
inline constexpr size_t kDecodePiece = 16 * 1024;

// Encoder output is reserved in the output buffer in steps of this size.
inline constexpr size_t kEncodeReserve = 16 * 1024;

// Where a codec logs its engine failures: a runtime-log handle name and the
// module name of the message.
struct LogPlace {
    const char *handle;
    const char *module;
};

class ContentDecoder {
  public:
    // Null for an encoding without a decoder (bzip2, x-bzip2, unknown ids) or
    // when the engine cannot be set up.
    static std::unique_ptr<ContentDecoder> create(uint16_t encoding, LogPlace log);
    virtual ~ContentDecoder() = default;

    // Adds input. The decoder reads it in place until keep() is called, so the
    // caller's bytes must stay valid until then (or until next() returned 0).
    void feed(const uint8_t *data, size_t len);
    // Decodes up to cap bytes into out. Returns the count produced (> 0); 0 once
    // the input is used up and nothing decoded is pending, or the stream has ended (bytes after its end are
    // ignored); a negative zlib code (Z_DATA_ERROR, Z_MEM_ERROR, ...) when the
    // stream is broken (after the bytes decoded before the broken spot), again
    // on every later call.
    long next(uint8_t *out, size_t cap);
    // Copies the input not yet decoded into the decoder, so that the caller
    // may release its buffer.
    void keep();

  protected:
    explicit ContentDecoder(LogPlace log) : log_(log) {}
    // Decodes from in_/in_len_ (advancing them) into out; same results as next().
    virtual long decode(uint8_t *out, size_t cap) = 0;
    void consumed(size_t n);
    long fail(long code);
    // Ends the stream with code; returns what the failing decode() produced
    // when that is something, else code.
    long fail_after(long code, size_t produced);

    const uint8_t *in_ = nullptr;
    size_t in_len_ = 0;
    bool ended_ = false;
    bool out_pending_ = false; // the last decode() filled out: the engine may hold more
    LogPlace log_;

  private:
    std::vector<uint8_t> owned_; // kept input; in_ points into it when in_owned_
    bool in_owned_ = false;
    long error_ = 0;
};

// Results of ContentEncoder::write.
enum EncodeResult {
    kEncodeOk = 0,
    kEncodeNoSpace = -1,      // no output space could be reserved at the start
    kEncodeCommitFailed = -2, // the output buffer refused produced bytes
    kEncodeNoMoreSpace = -3,  // reserving further output space failed
    kEncodeEngineFailed = -4, // the compressor failed, or data came after the end
};

class ContentEncoder {
  public:
    // Null for an encoding without an encoder or when the engine cannot be set up.
    static std::unique_ptr<ContentEncoder> create(uint16_t encoding, LogPlace log);
    virtual ~ContentEncoder() = default;

    // Compresses data into out; finish ends the stream and flushes its tail
    // (also with no data). Finishing again is harmless; data after the end fails.
    int write(const uint8_t *data, size_t len, struct evbuffer *out, bool finish);

  protected:
    explicit ContentEncoder(LogPlace log) : log_(log) {}
    // Runs the compressor over in_/in_len_ into out (room bytes). Returns the
    // count produced, negative on failure; *done when nothing more is due for
    // this write (input used up and, when finishing, the stream ended).
    virtual long step(uint8_t *out, size_t room, bool finish, bool *done) = 0;

    const uint8_t *in_ = nullptr;
    size_t in_len_ = 0;
    bool ended_ = false;
    LogPlace log_;

  private:
    bool failed_ = false;
};

} // namespace vrx_codec
