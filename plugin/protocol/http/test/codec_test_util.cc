/*
 * Builds reference material for the content-coding tests: deterministic web-like text, zlib and
 * brotli round trips made directly with the libraries, and the table of compressed forms a body
 * may take. gzip_bomb assembles a very large gzip stream of zeros by repeating one flushed block,
 * with its CRC computed arithmetically. Further helpers drain evbuffers, read peak memory and read
 * the runtime log through a directory set up once per process. The decompressors report success
 * only when a complete stream was read.
 */
#include "codec_test_util.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <event2/buffer.h>
#include <sys/resource.h>
#include <zlib.h>

#include <mutex>
#include <random>
#include <vector>

#include "http_content_encoding.h"
#include "vexo_log.h"
#include "vrx_test_support.h"

namespace codec_test {

std::string sample_text(size_t len)
{
    static const char *const words[] = {"<div class=\"item\">", "velka", "gate ", "proxy ", "</div>\n", "0123",
                                        "lorem ", "ipsum ", "dolor ", "sit ", "amet ", "&nbsp;"};
    // Seeding with len makes the output the same for the same length. Whole words are appended,
    // then resize trims the last one so exactly len bytes remain.
    std::mt19937 rng(static_cast<unsigned>(len));
    std::string text;
    while (text.size() < len)
        text += words[rng() % (sizeof words / sizeof words[0])];
    text.resize(len);
    return text;
}

std::string zlib_compress(const std::string &plain, int window_bits)
{
    z_stream s{};
    // Compression level 9, memLevel 9. window_bits alone picks the wrapper; return codes are not
    // checked.
    deflateInit2(&s, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
    // deflateBound plus slack lets one Z_FINISH call finish the stream, so total_out is the whole
    // output.
    std::string out(deflateBound(&s, plain.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
    s.avail_in = static_cast<uInt>(plain.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string zlib_decompress(const std::string &packed, int window_bits, bool *ok)
{
    z_stream s{};
    inflateInit2(&s, window_bits);
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    s.avail_in = static_cast<uInt>(packed.size());
    std::string out;
    char buf[65536];
    int rc;
    // Inflates in 64 KiB pieces while inflate returns Z_OK. Truncated input stops the loop without
    // Z_STREAM_END, and then *ok is false.
    do {
        s.next_out = reinterpret_cast<Bytef *>(buf);
        s.avail_out = sizeof buf;
        rc = inflate(&s, Z_NO_FLUSH);
        out.append(buf, sizeof buf - s.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&s);
    *ok = rc == Z_STREAM_END;
    return *ok ? out : std::string();
}

std::string brotli_compress(const std::string &plain)
{
    size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 64;
    std::string out(size, '\0');
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                          reinterpret_cast<const uint8_t *>(plain.data()), &size,
                          reinterpret_cast<uint8_t *>(out.data()));
    out.resize(size);
    return out;
}

std::string brotli_decompress(const std::string &packed, bool *ok)
{
    BrotliDecoderState *st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    size_t avail_in = packed.size();
    const uint8_t *next_in = reinterpret_cast<const uint8_t *>(packed.data());
    std::string out;
    BrotliDecoderResult r;
    do {
        uint8_t buf[65536];
        size_t avail_out = sizeof buf;
        uint8_t *next_out = buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char *>(buf), sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    *ok = r == BROTLI_DECODER_RESULT_SUCCESS;
    return *ok ? out : std::string();
}

std::span<const Form> compressed_forms()
{
    // Deflate appears in both its zlib-wrapped and raw form under the same coding, so tests over
    // these forms meet both.
    static const Form forms[] = {
        {"gzip", HTTP_ENCODING_GZIP, [](const std::string &p) { return zlib_compress(p, 31); }},
        {"deflate-zlib", HTTP_ENCODING_DEFLATE, [](const std::string &p) { return zlib_compress(p, 15); }},
        {"deflate-raw", HTTP_ENCODING_DEFLATE, [](const std::string &p) { return zlib_compress(p, -15); }},
        {"br", HTTP_ENCODING_BR, brotli_compress},
    };
    return forms;
}

std::string reference_decode(uint16_t encoding, const std::string &packed, bool *ok)
{
    if (encoding == HTTP_ENCODING_BR)
        return brotli_decompress(packed, ok);
    // Every coding other than br is read with window 15 (zlib-wrapped), except gzip with 31.
    return zlib_decompress(packed, encoding == HTTP_ENCODING_GZIP ? 31 : 15, ok);
}

std::string gzip_bomb(uint64_t zeros)
{
    // One MiB of zeros compressed as blocks that end on a byte boundary
    // (a full flush), repeated: deflate data may be joined block by block,
    // so the GiB is never compressed for real.
    constexpr uint64_t kBlock = 1 << 20;
    std::vector<Bytef> block(kBlock, 0);
    std::vector<Bytef> buf(deflateBound(nullptr, kBlock) + 64);
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    auto run = [&](uInt len, int flush) {
        s.next_in = block.data();
        s.avail_in = len;
        s.next_out = buf.data();
        s.avail_out = static_cast<uInt>(buf.size());
        deflate(&s, flush);
        return std::string(reinterpret_cast<char *>(buf.data()), buf.size() - s.avail_out);
    };
    // The full flush resets the dictionary at a byte boundary, so this block's bytes may be
    // repeated any number of times. For zeros of 2.5 MiB: two copies, then a 512 KiB tail finished
    // with Z_FINISH.
    const std::string mib = run(kBlock, Z_FULL_FLUSH);
    const std::string tail = run(static_cast<uInt>(zeros % kBlock), Z_FINISH);
    deflateEnd(&s);

    uLong crc_mib = crc32(0, block.data(), kBlock);
    uLong crc = crc32(0, nullptr, 0);
    // A fixed ten-byte gzip header comes before the raw deflate data.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    for (uint64_t i = 0; i < zeros / kBlock; i++) {
        out += mib;
        // crc32_combine adds each block's CRC without hashing the data again.
        crc = crc32_combine(crc, crc_mib, kBlock);
    }
    out += tail;
    // When zeros is a multiple of 1 MiB, the tail holds no input, and combining a length of 0
    // leaves the CRC unchanged.
    crc = crc32_combine(crc, crc32(0, block.data(), static_cast<uInt>(zeros % kBlock)), zeros % kBlock);
    for (uint64_t v : {uint64_t{crc}, zeros}) // CRC-32 and size modulo 2^32, little-endian
        for (int b = 0; b < 4; b++)
            out += static_cast<char>((v >> (8 * b)) & 0xff);
    return out;
}

std::string drain(struct evbuffer *buf)
{
    // Sized to the current length, then emptied with a single remove.
    std::string out(evbuffer_get_length(buf), '\0');
    evbuffer_remove(buf, out.data(), out.size());
    return out;
}

long peak_rss_kib()
{
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // On Linux ru_maxrss is reported in kilobytes.
    return ru.ru_maxrss;
}

std::string runtime_log_text(const char *name)
{
    // The directory is never freed, so the log files remain for the whole process.
    static vrx_test_support::TempDir *dir = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        dir = new vrx_test_support::TempDir("vrx-codec-log");
        vrx_test_support::write_file(dir->file("zlog.conf"), "min_level = 10\ndir = " + dir->path() + "\n");
        Vexo_handle_runtime_log_creation(dir->file("zlog.conf").c_str());
        Vexo_set_verbose(0);
    });
    // The handle for name is created at each call, flushed, and its file, named after it, is read
    // back whole.
    Vexo_create_runtime_log_handle(name, VEXO_LOG_DEBUG);
    Vexo_runtime_log_flush();
    return vrx_test_support::read_file(dir->file(std::string(name) + ".log"));
}

} // namespace codec_test
