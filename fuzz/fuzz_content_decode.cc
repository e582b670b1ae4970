// Compressed HTTP bodies come from outside. The first byte picks the encoding
// and how the body is split; the rest is the body. The HTTP/1 decoder (in
// pieces) and the HTTP/2 decoder (in one frame) must agree on whether the body
// is broken and byte for byte on what they decode, and the bytes taken
// as plain text must come back unchanged through each encoder.
#include <event2/buffer.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http2_codec.h"
#include "http_codec.h"
#include "vexo_log.h"

namespace {

// Decoding stops here: a bomb in the corpus must not slow every run down.
constexpr size_t kLimit = 256 * 1024;

const uint16_t kEncodings[] = {HTTP_ENCODING_GZIP, HTTP_ENCODING_DEFLATE, HTTP_ENCODING_BR, HTTP_ENCODING_BZIP2};

int __collect(struct vrx_http_half *, int, const unsigned char *data, size_t len, void *arg)
{
    auto *out = static_cast<std::string *>(arg);
    if (len == 0 || len > HF_CONTENT_PIECE_MAX)
        abort();
    out->append(reinterpret_cast<const char *>(data), len);
    return out->size() >= kLimit ? 1 : 0;
}

// Returns the HTTP/1 result; out gets the decoded bytes.
int __decode_h1(uint16_t encoding, const uint8_t *body, size_t size, size_t split, std::string *out)
{
    hf_content_decoder *dec = hf_content_uncompress_create(encoding, __collect, out);
    int rc = 0;
    for (size_t at = 0; at < size && rc == 0; at += split) {
        // A copy per piece, so reading a piece after its write is caught.
        size_t n = std::min(split, size - at);
        auto *piece = static_cast<unsigned char *>(malloc(n));
        std::copy(body + at, body + at + n, piece);
        rc = hf_content_uncompress_write(dec, nullptr, 0, piece, n);
        free(piece);
    }
    hf_content_uncompress_destroy(dec);
    return rc;
}

int __decode_h2(uint16_t encoding, const uint8_t *body, size_t size, std::string *out)
{
    h2_content_decoder *slot = nullptr;
    int rc = H2_INFLATE_MORE;
    for (bool first = true; rc == H2_INFLATE_MORE && out->size() < kLimit; first = false) {
        unsigned char *buf = nullptr;
        size_t len = 0;
        rc = inflate_read(first ? body : nullptr, first ? size : 0, &buf, &len, &slot, encoding);
        if (len > H2_INFLATE_PIECE_MAX)
            abort();
        out->append(reinterpret_cast<char *>(buf), len);
        free(buf);
    }
    inflate_finished(&slot);
    return rc;
}

void __round_trip(uint16_t encoding, const uint8_t *plain, size_t size, size_t split)
{
    hf_content_encoder *enc = hf_content_compress_create(encoding);
    evbuffer *packed = evbuffer_new();
    for (size_t at = 0; at < size; at += split)
        if (hf_content_compress_write(enc, plain + at, std::min(split, size - at), packed, 0) != 0)
            abort();
    if (hf_content_compress_write(enc, nullptr, 0, packed, 1) != 0)
        abort();
    hf_content_compress_destroy(enc);
    std::string back;
    size_t len = evbuffer_get_length(packed);
    if (__decode_h1(encoding, evbuffer_pullup(packed, -1), len, len ? len : 1, &back) != 0 ||
        back.size() < std::min(size, kLimit) || back.compare(0, back.size(), reinterpret_cast<const char *>(plain),
                                                             std::min(size, back.size())) != 0)
        abort();
    evbuffer_free(packed);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every broken body is logged: millions of lines over a long run.
    Vexo_set_verbose(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint16_t encoding = kEncodings[data[0] & 3];
    const size_t split = size_t{1} << (data[0] >> 4); // 1 to 32768 bytes
    data++;
    size--;

    std::string h1, h2;
    int rc1 = __decode_h1(encoding, data, size, split, &h1);
    int rc2 = __decode_h2(encoding, data, size, &h2);
    size_t common = std::min(h1.size(), h2.size());
    if (h1.compare(0, common, h2, 0, common) != 0)
        abort();
    bool h1_whole = h1.size() < kLimit, h2_whole = h2.size() < kLimit;
    // bzip2 has no decoder: HTTP/1 fails its writes, HTTP/2 its set-up. A
    // broken body may show its good front in pieces of other sizes (brotli
    // hands out what it holds at its own pace), hence the prefix rule above.
    if (h1_whole && h2_whole && encoding != HTTP_ENCODING_BZIP2 &&
        ((rc1 < 0) != (rc2 < 0) || (rc1 >= 0 && h1 != h2)))
        abort();

    if (encoding != HTTP_ENCODING_BZIP2)
        __round_trip(encoding, data, size, split);
    return 0;
}
