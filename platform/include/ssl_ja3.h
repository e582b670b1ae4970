// JA3 fingerprint of a ClientHello (SSLVersion,Ciphers,Extensions,
// EllipticCurves,EllipticCurvePointFormats with GREASE values left out) and
// its MD5, for diagnostics.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ssl_ja3 {
    char *ja3;      // the JA3 text
    char *ja3_hash; // MD5 of the text, 32 lower-case hexadecimal digits
};

// Fingerprint of the ClientHello record at the start of bytes; null when the
// input is shorter than 6 bytes, is not a complete ClientHello record, or is
// malformed.
struct ssl_ja3 *ssl_ja3_generate_fingerprint(const unsigned char *bytes, size_t length);
void ssl_ja3_free(struct ssl_ja3 *fp);

#ifdef __cplusplus
}
#endif
