// Reference compressors and decompressors for codec tests: zlib and brotli
// called directly, so the codecs are checked against the libraries and not
// against themselves.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct evbuffer;

namespace codec_test {

// Text that compresses like a web page: words from a small vocabulary in a
// pseudo-random order, the same for the same length.
std::string sample_text(size_t len);

// window_bits: 31 gzip, 15 zlib-wrapped deflate, -15 raw deflate.
std::string zlib_compress(const std::string &plain, int window_bits);
// Empty with *ok false when the data is not one complete stream.
std::string zlib_decompress(const std::string &packed, int window_bits, bool *ok);
std::string brotli_compress(const std::string &plain);
std::string brotli_decompress(const std::string &packed, bool *ok);

// Every compressed form a body may arrive in, made by the libraries
// themselves: gzip, deflate zlib-wrapped, deflate raw, br.
struct Form {
    const char *name;
    uint16_t encoding;
    std::string (*pack)(const std::string &plain);
};
std::span<const Form> compressed_forms();

// Decodes what an encoder made for `encoding` as a client would, with the
// libraries themselves ("deflate" read as zlib-wrapped, as HTTP defines it).
std::string reference_decode(uint16_t encoding, const std::string &packed, bool *ok);

// A gzip body of `zeros` zero bytes, compressed at the best ratio (about a
// thousandth of its decoded size).
std::string gzip_bomb(uint64_t zeros);

// Removes and returns everything in the buffer.
std::string drain(struct evbuffer *buf);

// Peak resident memory of the process so far, in KiB.
long peak_rss_kib();

// Sets up the runtime log in a directory of its own (once per process) and
// returns what the handle `name` has written so far.
std::string runtime_log_text(const char *name);

} // namespace codec_test
