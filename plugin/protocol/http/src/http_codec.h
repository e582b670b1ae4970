// Body codecs of the HTTP/1 plugin: a decoder that hands decoded pieces of a
// received body to a callback, and an encoder that compresses a built body
// into a libevent buffer. Encodings are the http_content_encoding ids.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "http_content_encoding.h"

#ifdef __cplusplus
extern "C" {
#endif

struct evbuffer;
struct vrx_http_half;
struct hf_content_decoder;
struct hf_content_encoder;

// Largest piece one callback receives (16 KiB).
#define HF_CONTENT_PIECE_MAX (16 * 1024)

// Returned by every write of a decoder whose encoding cannot be decoded.
#define HF_CONTENT_UNSUPPORTED (-1)

// Receives one decoded piece for the half with the event given to the write
// (an HTTP event value). Return 0 for more; a negative value fails the write,
// which returns it; a positive value says the caller wants no more of this
// body: the decoder frees its engine and later writes return 0 at once.
typedef int hf_content_cb(struct vrx_http_half *half, int event, const unsigned char *data, size_t len,
                          void *arg);

// A decoder for gzip, deflate (zlib-wrapped or raw, told by the first bytes)
// or br. Any other encoding gets a decoder whose every write fails with
// HF_CONTENT_UNSUPPORTED. Null only when memory runs out.
struct hf_content_decoder *hf_content_uncompress_create(uint16_t encoding, hf_content_cb *cb, void *arg);

// Decodes the next received bytes of the body and calls the callback once per
// decoded piece. Returns 0, a negative zlib code when the body is broken
// (Z_DATA_ERROR, Z_MEM_ERROR; brotli failures are reported with the same
// codes), the callback's negative result, or HF_CONTENT_UNSUPPORTED. A broken
// body fails every later write too.
int hf_content_uncompress_write(struct hf_content_decoder *decoder, struct vrx_http_half *half, int event,
                                const unsigned char *data, size_t len);

void hf_content_uncompress_destroy(struct hf_content_decoder *decoder);

// An encoder for gzip, deflate (zlib-wrapped) or br; any other encoding gets
// one whose writes fail with -1. Null only when memory runs out.
struct hf_content_encoder *hf_content_compress_create(uint16_t encoding);

// Compresses data into out; with finish set the stream ends and its tail is
// flushed (finish with no data flushes what earlier writes left inside).
// Returns 0; -1 when no output space could be reserved at the start (or the
// encoding has no encoder), -2 when committing output failed, -3 when
// reserving more space failed, -4 when the compressor failed or data came
// after the end.
int hf_content_compress_write(struct hf_content_encoder *encoder, const unsigned char *data, size_t len,
                              struct evbuffer *out, int finish);

void hf_content_compress_destroy(struct hf_content_encoder *encoder);

#ifdef __cplusplus
}
#endif
