// The HTTP/2 body codec slots: split bodies of every encoding, bounded output
// per call for a decompression bomb, broken and unsupported bodies, and
// encoder round trips through zlib and brotli themselves.
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "http2_codec.h"

using namespace codec_test;

namespace {

// Everything the decoder produced over a whole body, with the largest single call and the first
// failure code.
struct Decoded {
    std::string out;
    size_t largest_call = 0; // most bytes one call added
    int rc = 0;              // first failure, else 0
};

// Feeds body in frames of `frame` bytes (0: one frame), draining each frame
// the way the plugin does: call again with no input while more is due.
Decoded decode_frames(h2_content_decoder **slot, uint16_t encoding, const std::string &body, size_t frame)
{
    Decoded d;
    // A frame size of 0 means the whole body as one frame. The step is at least 1, so the loop
    // always advances.
    size_t step = frame ? frame : std::max<size_t>(body.size(), 1);
    for (size_t at = 0; at < body.size() && d.rc == 0; at += step) {
        std::vector<unsigned char> piece(body.begin() + at, body.begin() + std::min(body.size(), at + step));
        const unsigned char *data = piece.data();
        size_t len = piece.size();
        // Each frame is decoded with its data on the first call, then with no input for as long as
        // the result is H2_INFLATE_MORE.
        for (int rc = H2_INFLATE_MORE; rc == H2_INFLATE_MORE;) {
            unsigned char *out = nullptr;
            size_t out_len = 0;
            rc = inflate_read(data, len, &out, &out_len, slot, encoding);
            // The frame is overwritten after the first call, so any decoder that still read the
            // caller's bytes would produce wrong output.
            piece.assign(piece.size(), 0xee); // the decoder kept what it had not read yet
            data = nullptr;
            len = 0;
            d.out.append(reinterpret_cast<char *>(out), out_len);
            d.largest_call = std::max(d.largest_call, out_len);
            free(out);
            // A failure is kept in d.rc; the outer loop stops on it, and the inner loop ends
            // because the code is no longer H2_INFLATE_MORE.
            if (rc < 0)
                d.rc = rc;
        }
    }
    return d;
}

// The slots end their codec when the test scope ends, including when an assertion returns early.
struct DecoderSlot {
    h2_content_decoder *d = nullptr;
    ~DecoderSlot() { inflate_finished(&d); }
};

struct EncoderSlot {
    h2_content_encoder *e = nullptr;
    ~EncoderSlot() { deflate_finished(&e); }
};

// The buffer is allocated on construction and freed with the holder.
struct BufferPtr {
    evbuffer *b = evbuffer_new();
    ~BufferPtr() { evbuffer_free(b); }
};

} // namespace

TEST(Http2CodecDecode, AnyFramingGivesTheSameBytesInBoundedCalls)
{
    const std::string plain = sample_text(400 * 1024);
    for (const Form &form : compressed_forms()) {
        const std::string body = form.pack(plain);
        // Frames of 1, 5, 1000 and 16384 bytes, and the whole body at once, must all give the same
        // bytes.
        for (size_t frame : {1, 5, 1000, 16384, 0}) {
            SCOPED_TRACE(std::string(form.name) + " frame " + std::to_string(frame));
            DecoderSlot slot;
            Decoded d = decode_frames(&slot.d, form.encoding, body, frame);
            ASSERT_EQ(d.rc, 0);
            EXPECT_TRUE(d.out == plain);
            // No call may add more than the 64 KiB cap, however the input is split.
            EXPECT_LE(d.largest_call, size_t{H2_INFLATE_PIECE_MAX});
        }
    }
}

TEST(Http2CodecDecode, BombComesOutInBoundedCalls)
{
    // 256 MiB of decoded output, fed in 16384-byte frames.
    constexpr uint64_t kSize = 256ull << 20;
    const std::string bomb = gzip_bomb(kSize);
    DecoderSlot slot;
    uint64_t total = 0;
    size_t largest = 0;
    for (size_t at = 0; at < bomb.size(); at += 16384) {
        size_t len = std::min<size_t>(16384, bomb.size() - at);
        const unsigned char *data = reinterpret_cast<const unsigned char *>(bomb.data() + at);
        for (int rc = H2_INFLATE_MORE; rc == H2_INFLATE_MORE; data = nullptr, len = 0) {
            unsigned char *out = nullptr;
            size_t out_len = 0;
            rc = inflate_read(data, len, &out, &out_len, &slot.d, HTTP_ENCODING_GZIP);
            // Only 0 or H2_INFLATE_MORE are expected while the bomb is decoded.
            ASSERT_GE(rc, 0);
            total += out_len;
            largest = std::max(largest, out_len);
            free(out);
        }
    }
    EXPECT_EQ(total, kSize);
    // Each call's buffer is the whole of what decoding needs beyond the
    // engine's fixed state, however far the body expands.
    EXPECT_EQ(largest, size_t{H2_INFLATE_PIECE_MAX});
}

TEST(Http2CodecDecode, BrokenBodiesFailWithDataErrorFromThenOn)
{
    // A window-bits value of 31 asks zlib for a gzip wrapper; one byte in the middle is then
    // flipped.
    std::string gz = zlib_compress(sample_text(5000), 31);
    gz[gz.size() / 2] ^= 0x55;
    struct Case {
        const char *name;
        uint16_t encoding;
        std::string body;
    } cases[] = {
        {"gzip corrupt", HTTP_ENCODING_GZIP, gz},
        {"deflate dictionary", HTTP_ENCODING_DEFLATE, std::string("\x78\xbb\x00\x00\x00\x01", 6)},
        {"br not brotli", HTTP_ENCODING_BR, "plain text, no header"},
    };
    runtime_log_text("http2");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DecoderSlot slot;
        EXPECT_EQ(decode_frames(&slot.d, c.encoding, c.body, 0).rc, Z_DATA_ERROR);
        // The same slot fed more data still fails, showing the error is sticky.
        EXPECT_EQ(decode_frames(&slot.d, c.encoding, "more", 0).rc, Z_DATA_ERROR);
    }
    // The br failure must leave a BrotliDecoderDecompressStream message in the http2 log.
    EXPECT_NE(runtime_log_text("http2").find("BrotliDecoderDecompressStream() failed: errno = "), std::string::npos);
}

TEST(Http2CodecDecode, EncodingsWithoutADecoderFailSetUp)
{
    for (int encoding : {int{HTTP_ENCODING_BZIP2}, int{HTTP_ENCODING_X_GZIP}, int{HTTP_ENCODING_X_BZIP2}, 0, 3}) {
        SCOPED_TRACE(encoding);
        DecoderSlot slot;
        EXPECT_EQ(inflate_init(&slot.d, encoding), -1);
        // When set-up fails, the first read already returns -1 and the slot stays empty.
        EXPECT_EQ(decode_frames(&slot.d, encoding, "BZh91AY&SY", 0).rc, -1);
        EXPECT_EQ(slot.d, nullptr);
    }
}

TEST(Http2CodecEncode, RoundTripsWithTheTailFlushedByAnEmptyFinish)
{
    const std::string plain = sample_text(100 * 1024);
    for (int encoding : {int{HTTP_ENCODING_GZIP}, int{HTTP_ENCODING_DEFLATE}, int{HTTP_ENCODING_BR}}) {
        SCOPED_TRACE(encoding);
        EncoderSlot slot;
        BufferPtr out;
        // The plain text is written in 3000-byte chunks with finish off. The empty finishing call
        // after the loop must flush the tail.
        for (size_t at = 0; at < plain.size(); at += 3000) {
            size_t n = std::min<size_t>(3000, plain.size() - at);
            ASSERT_EQ(deflate_write(&slot.e, reinterpret_cast<const unsigned char *>(plain.data() + at), n, out.b,
                                    encoding, 0),
                      0);
        }
        ASSERT_EQ(deflate_write(&slot.e, nullptr, 0, out.b, encoding, 1), 0);
        bool ok = false;
        const std::string packed = drain(out.b);
        // The output must decode both with the reference decoder and with this plugin's own
        // decoder in 16384-byte frames.
        EXPECT_TRUE(reference_decode(encoding, packed, &ok) == plain);
        EXPECT_TRUE(ok);
        DecoderSlot dec;
        Decoded d = decode_frames(&dec.d, encoding, packed, 16384);
        EXPECT_EQ(d.rc, 0);
        EXPECT_TRUE(d.out == plain);
        // Data after the end is a failure, never a silent success.
        const unsigned char more[] = "more";
        // Writing data once the stream has finished must fail.
        EXPECT_EQ(deflate_write(&slot.e, more, 4, out.b, encoding, 1), -1);
    }
}

TEST(Http2CodecEncode, EncodingsWithoutAnEncoderFail)
{
    BufferPtr out;
    const unsigned char data[] = "body";
    for (int encoding : {int{HTTP_ENCODING_BZIP2}, 0, 8}) {
        EncoderSlot slot;
        EXPECT_EQ(deflate_init(&slot.e, encoding), -1);
        EXPECT_EQ(deflate_write(&slot.e, data, 4, out.b, encoding, 1), -1);
        EXPECT_EQ(slot.e, nullptr);
    }
    // Failed set-ups must leave nothing in the output buffer.
    EXPECT_EQ(evbuffer_get_length(out.b), 0u);
}
