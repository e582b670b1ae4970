// The HTTP/2 plugin's body codecs over the shared streaming codecs.
#include "http2_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "content_codec.h"

struct h2_content_decoder {
    std::unique_ptr<vrx_codec::ContentDecoder> engine;
    // Once set, read_pieces returns this code without feeding any more input.
    int error = 0; // sticky: a broken body stays broken
};

struct h2_content_encoder {
    std::unique_ptr<vrx_codec::ContentEncoder> engine;
};

extern "C" int inflate_init(struct h2_content_decoder **slot, uint16_t encoding)
{
    if (!slot)
        return -1;
    // A slot that is already set up returns 0 without checking the encoding it was set up for.
    if (*slot)
        return 0;
    // br bodies log under the name inflate_br_read, and every other encoding logs under
    // inflate_read.
    const vrx_codec::LogPlace log{"http2", encoding == HTTP_ENCODING_BR ? "inflate_br_read" : "inflate_read"};
    auto engine = vrx_codec::ContentDecoder::create(encoding, log);
    // create gives no engine for an encoding it has no decoder for. The slot then stays null and
    // -1 is returned.
    if (!engine)
        return -1;
    *slot = new (std::nothrow) h2_content_decoder;
    if (!*slot)
        return -1;
    (*slot)->engine = std::move(engine);
    return 0;
}

namespace {

// Feeds the input to the engine, then pulls decoded pieces until the engine gives none or the
// per-call cap is reached. Each piece is appended to *out with realloc.
int read_pieces(h2_content_decoder *dec, const unsigned char *data, size_t len, unsigned char **out,
                size_t *out_len)
{
    if (dec->error)
        return dec->error;
    dec->engine->feed(data, len);
    uint8_t piece[vrx_codec::kDecodePiece];
    for (size_t added = 0;;) {
        // Once 64 KiB have been added, the call stops and returns H2_INFLATE_MORE. The caller then
        // calls again with no input to get the next piece.
        if (added >= H2_INFLATE_PIECE_MAX) {
            dec->engine->keep();
            return H2_INFLATE_MORE;
        }
        // The request is capped at what is left of the 64 KiB. For example, with 65436 bytes
        // added, at most 100 more are asked for, so the call adds exactly 65536 and stops.
        long n = dec->engine->next(piece, std::min(sizeof piece, H2_INFLATE_PIECE_MAX - added));
        if (n < 0)
            return dec->error = n == Z_MEM_ERROR ? Z_MEM_ERROR : Z_DATA_ERROR;
        // A zero result means the engine has nothing more from the input given so far.
        if (n == 0)
            break;
        auto *grown = static_cast<unsigned char *>(realloc(*out, *out_len + n));
        if (!grown)
            return dec->error = Z_MEM_ERROR; // a piece is lost: the rest cannot follow
        memcpy(grown + *out_len, piece, n);
        *out = grown;
        *out_len += n;
        added += n;
    }
    // keep() is called on both returns that succeed, after the engine has been fed.
    dec->engine->keep();
    return 0;
}

} // namespace

extern "C" int inflate_br_read(const unsigned char *data, size_t len, unsigned char **out, size_t *out_len,
                               struct h2_content_decoder **slot)
{
    if (!out || !out_len || inflate_init(slot, HTTP_ENCODING_BR) < 0)
        return -1;
    return read_pieces(*slot, data, len, out, out_len);
}

extern "C" int inflate_read(const unsigned char *data, size_t len, unsigned char **out, size_t *out_len,
                            struct h2_content_decoder **slot, uint16_t encoding)
{
    // br bodies take the br path, which sets up the decoder for br whatever it is later called
    // with.
    if (encoding == HTTP_ENCODING_BR)
        return inflate_br_read(data, len, out, out_len, slot);
    if (!out || !out_len || inflate_init(slot, encoding) < 0)
        return -1;
    return read_pieces(*slot, data, len, out, out_len);
}

extern "C" void inflate_finished(struct h2_content_decoder **slot)
{
    if (!slot)
        return;
    // Deleting an empty slot does nothing, and the slot is always left null.
    delete *slot;
    *slot = nullptr;
}

extern "C" int deflate_init(struct h2_content_encoder **slot, uint16_t encoding)
{
    if (!slot)
        return -1;
    // As with the decoder, a slot that is already set up is reused whatever encoding is asked for.
    if (*slot)
        return 0;
    auto engine = vrx_codec::ContentEncoder::create(encoding, {"http2", "deflate_write"});
    if (!engine)
        return -1;
    *slot = new (std::nothrow) h2_content_encoder;
    if (!*slot)
        return -1;
    (*slot)->engine = std::move(engine);
    return 0;
}

extern "C" int deflate_write(struct h2_content_encoder **slot, const unsigned char *data, size_t len,
                             struct evbuffer *out, uint16_t encoding, int finish)
{
    if (!out || deflate_init(slot, encoding) < 0)
        return -1;
    // Any result other than kEncodeOk from the engine becomes -1.
    return (*slot)->engine->write(data, len, out, finish != 0) == vrx_codec::kEncodeOk ? 0 : -1;
}

extern "C" void deflate_finished(struct h2_content_encoder **slot)
{
    if (!slot)
        return;
    delete *slot;
    *slot = nullptr;
}
