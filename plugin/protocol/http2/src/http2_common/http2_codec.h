// Body codecs of the HTTP/2 plugin. Each half keeps one decoder slot and one
// encoder slot; the engines are set up on first use and ended with the
// *_finished calls. Encodings are the http_content_encoding ids.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "http_content_encoding.h"

#ifdef __cplusplus
extern "C" {
#endif

struct evbuffer;
struct h2_content_decoder;
struct h2_content_encoder;

// Most decoded bytes one inflate_read adds to its output (64 KiB).
#define H2_INFLATE_PIECE_MAX (64 * 1024)

// inflate_read stopped at H2_INFLATE_PIECE_MAX with more to come: hand the
// piece on, then call again with no input for the next one.
#define H2_INFLATE_MORE 1

// Sets up the decoder of *slot for gzip, deflate (zlib-wrapped or raw, told by
// the first bytes) or br; 0 when it is (or already was) set up, -1 for any
// other encoding or when memory runs out (the body is then relayed undecoded).
int inflate_init(struct h2_content_decoder **slot, uint16_t encoding);

// Decodes the next received bytes of a body, setting the decoder up first when
// needed. Decoded bytes are appended to *out (grown with realloc; the caller
// frees it with free()) and *out_len grows by their count, never by more than
// H2_INFLATE_PIECE_MAX per call, so a compressed bomb never becomes one large
// allocation. Returns 0 when the input is used up, H2_INFLATE_MORE when more
// decoded bytes are due (the rest of the input is kept by the decoder), -1
// when the decoder cannot be set up, Z_DATA_ERROR for a broken body and
// Z_MEM_ERROR when memory runs out; a broken body fails every later call. A
// caller that wants no more of a body just stops calling and ends the decoder.
int inflate_read(const unsigned char *data, size_t len, unsigned char **out, size_t *out_len,
                 struct h2_content_decoder **slot, uint16_t encoding);

// inflate_read for br bodies (inflate_read hands br bodies here itself).
int inflate_br_read(const unsigned char *data, size_t len, unsigned char **out, size_t *out_len,
                    struct h2_content_decoder **slot);

// Ends the decoder and empties the slot (an empty slot is fine).
void inflate_finished(struct h2_content_decoder **slot);

// Sets up the encoder of *slot for gzip, deflate (zlib-wrapped) or br; 0, or
// -1 for any other encoding or when memory runs out.
int deflate_init(struct h2_content_encoder **slot, uint16_t encoding);

// Compresses data into out, setting the encoder up first when needed; with
// finish set the stream ends and its tail is flushed (also with no data).
// Returns 0, or -1 when the encoder cannot be set up, no output space could
// be reserved or committed, or the compressor failed.
int deflate_write(struct h2_content_encoder **slot, const unsigned char *data, size_t len, struct evbuffer *out,
                  uint16_t encoding, int finish);

// Ends the encoder and empties the slot (an empty slot is fine).
void deflate_finished(struct h2_content_encoder **slot);

#ifdef __cplusplus
}
#endif
