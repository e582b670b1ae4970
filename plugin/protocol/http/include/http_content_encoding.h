// Content-encoding identifiers of HTTP bodies. They are bit values stored in
// 16 bits, so that a set of accepted encodings fits in one field.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum http_content_encoding {
    HTTP_ENCODING_NONE = 0,
    HTTP_ENCODING_GZIP = 2,     // "gzip"
    HTTP_ENCODING_DEFLATE = 4,  // "deflate"
    HTTP_ENCODING_BZIP2 = 16,   // "bzip2"
    HTTP_ENCODING_X_GZIP = 32,  // "x-gzip"
    HTTP_ENCODING_X_BZIP2 = 64, // "x-bzip2"
    HTTP_ENCODING_BR = 128,     // "br"
};

#ifdef __cplusplus
}
#endif
