// The HTTP/1 plugin's body codecs over the shared streaming codecs.
#include "http_codec.h"

#include <new>

#include "content_codec.h"

static_assert(HF_CONTENT_PIECE_MAX == vrx_codec::kDecodePiece);

namespace {
constexpr vrx_codec::LogPlace kDecodeLog{"http", "hf_content_uncompress_write"};
constexpr vrx_codec::LogPlace kEncodeLog{"http", "hf_content_compress_write"};
} // namespace

struct hf_content_decoder {
    std::unique_ptr<vrx_codec::ContentDecoder> engine; // null: undecodable encoding, or stopped
    hf_content_cb *cb = nullptr;
    void *arg = nullptr;
    bool stopped = false;
};

struct hf_content_encoder {
    std::unique_ptr<vrx_codec::ContentEncoder> engine; // null: encoding without an encoder
};

extern "C" struct hf_content_decoder *hf_content_uncompress_create(uint16_t encoding, hf_content_cb *cb, void *arg)
{
    auto *decoder = new (std::nothrow) hf_content_decoder;
    if (!decoder)
        return nullptr;
    decoder->engine = vrx_codec::ContentDecoder::create(encoding, kDecodeLog);
    decoder->cb = cb;
    decoder->arg = arg;
    return decoder;
}

extern "C" int hf_content_uncompress_write(struct hf_content_decoder *decoder, struct vrx_http_half *half, int event,
                                           const unsigned char *data, size_t len)
{
    if (!decoder)
        return HF_CONTENT_UNSUPPORTED;
    if (decoder->stopped)
        return 0;
    if (!decoder->engine)
        return HF_CONTENT_UNSUPPORTED;
    // The piece lives on the stack: a flow holds no output buffer between
    // writes, and no body, however far it expands, needs more than this.
    uint8_t piece[HF_CONTENT_PIECE_MAX];
    decoder->engine->feed(data, len);
    for (;;) {
        long n = decoder->engine->next(piece, sizeof piece);
        if (n < 0)
            return static_cast<int>(n);
        if (n == 0)
            break;
        int rc = decoder->cb ? decoder->cb(half, event, piece, static_cast<size_t>(n), decoder->arg) : 0;
        if (rc < 0) {
            decoder->engine->keep(); // the caller's bytes may go; what is left stays decodable
            return rc;
        }
        if (rc > 0) {
            decoder->stopped = true;
            decoder->engine.reset();
            return 0;
        }
    }
    decoder->engine->keep(); // a lone first byte of a deflate body waits for the next write
    return 0;
}

extern "C" void hf_content_uncompress_destroy(struct hf_content_decoder *decoder)
{
    delete decoder;
}

extern "C" struct hf_content_encoder *hf_content_compress_create(uint16_t encoding)
{
    auto *encoder = new (std::nothrow) hf_content_encoder;
    if (!encoder)
        return nullptr;
    encoder->engine = vrx_codec::ContentEncoder::create(encoding, kEncodeLog);
    return encoder;
}

extern "C" int hf_content_compress_write(struct hf_content_encoder *encoder, const unsigned char *data, size_t len,
                                         struct evbuffer *out, int finish)
{
    if (!encoder || !encoder->engine || !out)
        return -1;
    return encoder->engine->write(data, len, out, finish != 0);
}

extern "C" void hf_content_compress_destroy(struct hf_content_encoder *encoder)
{
    delete encoder;
}
