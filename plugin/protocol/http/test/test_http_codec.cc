// The HTTP/1 body codecs: decoding split bodies of every encoding, broken and
// unsupported bodies, bounded pieces of a decompression bomb, stopping on the
// caller's word, and encoder round trips through zlib and brotli themselves.
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec_test_util.h"
#include "http_codec.h"

using namespace codec_test;

namespace {

struct vrx_http_half *const kHalf = reinterpret_cast<struct vrx_http_half *>(0x1234);
constexpr int kEvent = 64;

// What a decoder handed to its callback.
struct Sink {
    std::string out;
    size_t calls = 0;
    size_t largest = 0;
    bool wrong_args = false;
    int reply = 0;          // returned to the decoder
    size_t stop_after = 0;  // when set, reply 1 once this many bytes arrived
};

int sink_cb(struct vrx_http_half *half, int event, const unsigned char *data, size_t len, void *arg)
{
    auto *sink = static_cast<Sink *>(arg);
    sink->wrong_args |= half != kHalf || event != kEvent || len == 0;
    sink->out.append(reinterpret_cast<const char *>(data), len);
    sink->calls++;
    sink->largest = std::max(sink->largest, len);
    if (sink->stop_after && sink->out.size() >= sink->stop_after)
        return 1;
    return sink->reply;
}

struct DecoderPtr {
    hf_content_decoder *d;
    ~DecoderPtr() { hf_content_uncompress_destroy(d); }
};

// Feeds body in pieces of `split` bytes (0: all at once); the first failing
// write's result, else 0.
int feed(hf_content_decoder *dec, const std::string &body, size_t split)
{
    size_t step = split ? split : std::max<size_t>(body.size(), 1);
    for (size_t at = 0; at < body.size(); at += step) {
        size_t n = std::min(step, body.size() - at);
        // A copy per piece, freed before the next write: the decoder must not
        // read the caller's bytes after a write returned.
        std::vector<unsigned char> piece(body.begin() + at, body.begin() + at + n);
        int rc = hf_content_uncompress_write(dec, kHalf, kEvent, piece.data(), piece.size());
        if (rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

TEST(HttpCodecDecode, AnySplitGivesTheSameBytesInBoundedPieces)
{
    const std::string plain = sample_text(300 * 1024);
    for (const Form &form : compressed_forms()) {
        const std::string body = form.pack(plain);
        for (size_t split : {1, 2, 3, 7, 100, 4096, 70000, 0}) {
            SCOPED_TRACE(std::string(form.name) + " split " + std::to_string(split));
            Sink sink;
            DecoderPtr dec{hf_content_uncompress_create(form.encoding, sink_cb, &sink)};
            ASSERT_NE(dec.d, nullptr);
            ASSERT_EQ(feed(dec.d, body, split), 0);
            EXPECT_EQ(sink.out.size(), plain.size());
            EXPECT_TRUE(sink.out == plain);
            EXPECT_FALSE(sink.wrong_args);
            EXPECT_LE(sink.largest, size_t{HF_CONTENT_PIECE_MAX});
        }
    }
}

TEST(HttpCodecDecode, EmptyBodiesAndBytesAfterTheEnd)
{
    for (const Form &form : compressed_forms()) {
        SCOPED_TRACE(form.name);
        Sink sink;
        DecoderPtr dec{hf_content_uncompress_create(form.encoding, sink_cb, &sink)};
        // An empty stream, then bytes a server appended after it: ignored.
        ASSERT_EQ(feed(dec.d, form.pack(""), 1), 0);
        EXPECT_EQ(feed(dec.d, "trailing junk", 0), 0);
        EXPECT_EQ(sink.calls, 0u);
        EXPECT_EQ(hf_content_uncompress_write(dec.d, kHalf, kEvent, nullptr, 0), 0);
    }
}

TEST(HttpCodecDecode, BrokenBodiesFailThisWriteAndEveryLaterOne)
{
    const std::string plain = sample_text(5000);
    std::string gz = zlib_compress(plain, 31);
    gz[gz.size() / 2] ^= 0x55;
    std::string zl = zlib_compress(plain, 15);
    zl[zl.size() - 2] ^= 0x01; // the Adler-32 check at the end
    runtime_log_text("http"); // the log is set up before the failures are logged
    // A zlib header asking for a preset dictionary, which HTTP never supplies.
    std::string dict("\x78\xbb\x00\x00\x00\x01", 6);
    struct Case {
        const char *name;
        uint16_t encoding;
        std::string body;
    } cases[] = {
        {"gzip corrupt", HTTP_ENCODING_GZIP, gz},
        {"gzip not gzip", HTTP_ENCODING_GZIP, "plain text, no header"},
        {"deflate bad check", HTTP_ENCODING_DEFLATE, zl},
        {"deflate dictionary", HTTP_ENCODING_DEFLATE, dict},
        {"br not brotli", HTTP_ENCODING_BR, "plain text, no header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        DecoderPtr dec{hf_content_uncompress_create(c.encoding, sink_cb, &sink)};
        int rc = feed(dec.d, c.body, 0);
        EXPECT_LT(rc, 0);
        for (int later = 0; later < 2; later++) // each from a buffer freed after its write
            EXPECT_EQ(feed(dec.d, "more", 0), rc);
    }
    EXPECT_NE(runtime_log_text("http").find("BrotliDecoderDecompressStream() failed: errno = "), std::string::npos);
}

TEST(HttpCodecDecode, EncodingsWithoutADecoderFailEveryWrite)
{
    const std::string gz = zlib_compress("hello", 31);
    for (int encoding : {int{HTTP_ENCODING_BZIP2}, int{HTTP_ENCODING_X_GZIP}, int{HTTP_ENCODING_X_BZIP2}, 0, 1, 256}) {
        SCOPED_TRACE(encoding);
        Sink sink;
        DecoderPtr dec{hf_content_uncompress_create(encoding, sink_cb, &sink)};
        ASSERT_NE(dec.d, nullptr);
        EXPECT_EQ(feed(dec.d, gz, 0), HF_CONTENT_UNSUPPORTED);
        EXPECT_EQ(feed(dec.d, gz, 0), HF_CONTENT_UNSUPPORTED);
        EXPECT_EQ(sink.calls, 0u);
    }
}

TEST(HttpCodecDecode, CallbackFailureIsReturnedAndTheBodyStaysDecodable)
{
    const std::string plain = sample_text(100 * 1024);
    const std::string body = zlib_compress(plain, 31);
    Sink sink;
    sink.reply = -7;
    DecoderPtr dec{hf_content_uncompress_create(HTTP_ENCODING_GZIP, sink_cb, &sink)};
    EXPECT_EQ(feed(dec.d, body.substr(0, body.size() / 2), 0), -7);
    EXPECT_EQ(sink.calls, 1u);
    // The input the failed write had not decoded yet was kept, so a caller
    // that carries on gets the rest of the body in order.
    sink.reply = 0;
    ASSERT_EQ(feed(dec.d, body.substr(body.size() / 2), 0), 0);
    EXPECT_TRUE(sink.out == plain);
}

TEST(HttpCodecDecode, BombDecodesInBoundedMemoryAndStopsOnTheCallersWord)
{
    constexpr uint64_t kGiB = 1ull << 30;
    const std::string bomb = gzip_bomb(kGiB);
    ASSERT_LT(bomb.size(), kGiB / 500);

    // All of it, through pieces of bounded size; the process never holds
    // more than a small part of the decoded GiB.
    const long rss_before = peak_rss_kib();
    Sink all;
    all.stop_after = 0;
    {
        DecoderPtr dec{hf_content_uncompress_create(HTTP_ENCODING_GZIP, [](vrx_http_half *, int, const unsigned char *data, size_t len, void *arg) {
            auto *s = static_cast<Sink *>(arg);
            s->calls++;
            s->largest = std::max(s->largest, len);
            s->out.assign(reinterpret_cast<const char *>(data), std::min<size_t>(len, 16)); // keep a sample only
            s->stop_after += len; // bytes seen
            return 0;
        }, &all)};
        ASSERT_EQ(feed(dec.d, bomb, 64 * 1024), 0);
    }
    EXPECT_EQ(all.stop_after, kGiB);
    EXPECT_LE(all.largest, size_t{HF_CONTENT_PIECE_MAX});
    EXPECT_EQ(all.out, std::string(16, '\0'));
    EXPECT_LT(peak_rss_kib() - rss_before, 64 * 1024);

    // A caller that has had enough says so; later writes cost nothing and
    // deliver nothing.
    Sink capped;
    capped.stop_after = 1 << 20;
    DecoderPtr dec{hf_content_uncompress_create(HTTP_ENCODING_GZIP, [](vrx_http_half *half, int event, const unsigned char *data, size_t len, void *arg) {
        auto *s = static_cast<Sink *>(arg);
        if (s->out.size() >= s->stop_after)
            s->wrong_args = true; // called after it said stop
        return sink_cb(half, event, data, len, arg);
    }, &capped)};
    ASSERT_EQ(feed(dec.d, bomb, 64 * 1024), 0);
    EXPECT_FALSE(capped.wrong_args);
    EXPECT_GE(capped.out.size(), size_t{1} << 20);
    EXPECT_LT(capped.out.size(), (size_t{1} << 20) + HF_CONTENT_PIECE_MAX);
}

namespace {

struct EncoderPtr {
    hf_content_encoder *e;
    ~EncoderPtr() { hf_content_compress_destroy(e); }
};

struct BufferPtr {
    evbuffer *b = evbuffer_new();
    ~BufferPtr() { evbuffer_free(b); }
};

} // namespace

TEST(HttpCodecEncode, RoundTripsThroughClientsAndOurDecoder)
{
    const std::string plain = sample_text(200 * 1024);
    struct Pattern {
        const char *name;
        size_t piece;      // bytes per write, 0 all in one
        bool finish_empty; // data written without finish, then a finish with no data
    } patterns[] = {{"one finishing write", 0, false},
                    {"small writes then an empty finish", 1000, true},
                    {"one write then an empty finish", 0, true}};
    for (uint16_t encoding : {HTTP_ENCODING_GZIP, HTTP_ENCODING_DEFLATE, HTTP_ENCODING_BR}) {
        for (const Pattern &p : patterns) {
            SCOPED_TRACE(std::to_string(encoding) + " " + p.name);
            EncoderPtr enc{hf_content_compress_create(encoding)};
            BufferPtr out;
            size_t step = p.piece ? p.piece : plain.size();
            for (size_t at = 0; at < plain.size(); at += step) {
                size_t n = std::min(step, plain.size() - at);
                bool last = at + n == plain.size();
                ASSERT_EQ(hf_content_compress_write(enc.e, reinterpret_cast<const unsigned char *>(plain.data() + at),
                                                    n, out.b, last && !p.finish_empty),
                          0);
            }
            bool ok = false;
            if (p.finish_empty) {
                // Without the finish the stream is incomplete; finishing
                // with no data flushes the tail.
                std::string partial(reinterpret_cast<const char *>(evbuffer_pullup(out.b, -1)),
                                    evbuffer_get_length(out.b));
                reference_decode(encoding, partial, &ok);
                EXPECT_FALSE(ok);
                ASSERT_EQ(hf_content_compress_write(enc.e, nullptr, 0, out.b, 1), 0);
            }
            const std::string packed = drain(out.b);
            EXPECT_LT(packed.size(), plain.size() / 2);
            EXPECT_TRUE(reference_decode(encoding, packed, &ok) == plain);
            EXPECT_TRUE(ok);

            Sink sink;
            DecoderPtr dec{hf_content_uncompress_create(encoding, sink_cb, &sink)};
            ASSERT_EQ(feed(dec.d, packed, 333), 0);
            EXPECT_TRUE(sink.out == plain);
        }
    }
}

TEST(HttpCodecEncode, EmptyBodyAndWritesAfterTheEnd)
{
    for (uint16_t encoding : {HTTP_ENCODING_GZIP, HTTP_ENCODING_DEFLATE, HTTP_ENCODING_BR}) {
        SCOPED_TRACE(encoding);
        EncoderPtr enc{hf_content_compress_create(encoding)};
        BufferPtr out;
        ASSERT_EQ(hf_content_compress_write(enc.e, nullptr, 0, out.b, 1), 0);
        bool ok = false;
        EXPECT_EQ(reference_decode(encoding, drain(out.b), &ok), "");
        EXPECT_TRUE(ok);
        // Finishing again adds nothing; data after the end is refused by
        // the compressor and reported as a failure, then and afterwards.
        EXPECT_EQ(hf_content_compress_write(enc.e, nullptr, 0, out.b, 1), 0);
        EXPECT_EQ(evbuffer_get_length(out.b), 0u);
        const unsigned char more[] = "more";
        EXPECT_EQ(hf_content_compress_write(enc.e, more, 4, out.b, 1), -4);
        EXPECT_EQ(hf_content_compress_write(enc.e, nullptr, 0, out.b, 1), -4);
    }
    EXPECT_NE(runtime_log_text("http").find("BrotliEncoderCompressStream() error."), std::string::npos);
}

TEST(HttpCodecEncode, EncodingsWithoutAnEncoderFail)
{
    BufferPtr out;
    const unsigned char data[] = "body";
    for (int encoding : {int{HTTP_ENCODING_BZIP2}, int{HTTP_ENCODING_X_BZIP2}, 0, 8}) {
        EncoderPtr enc{hf_content_compress_create(encoding)};
        ASSERT_NE(enc.e, nullptr);
        EXPECT_EQ(hf_content_compress_write(enc.e, data, 4, out.b, 1), -1);
    }
    EXPECT_EQ(evbuffer_get_length(out.b), 0u);
}
