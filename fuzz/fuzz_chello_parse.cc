// Feeds arbitrary bytes to the ClientHello parser, the JA3 fingerprint and
// the cipher-suite conversion, as a client's first bytes on a socket would.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ssl_chello.h"
#include "ssl_ja3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    chello_parse_result result;
    ssl_chello *chello = ssl_chello_parse(data, size, &result);
    if (chello) {
        // Whatever was parsed must be readable to its stated length.
        size_t sum = 0;
        if (chello->sni) sum += strlen(chello->sni);
        if (chello->alpn) sum += strlen(chello->alpn);
        for (size_t i = 0; i < chello->sign_algos_len; i++) sum += chello->sign_algos[i];
        for (size_t i = 0; i < chello->supported_groups_len; i++) sum += chello->supported_groups[i];
        char tls12[512], tls13[64];
        tls12[0] = tls13[0] = '\0';
        ssl_cipher_suites_to_name(chello->cipher_suites, chello->cipher_suites_len, tls12, sizeof tls12, tls13,
                                  sizeof tls13);
        sum += strlen(tls12) + strlen(tls13);
        // Keeps the reads above from being optimised away.
        asm volatile("" : : "r"(sum));
        ssl_chello_free(chello);
    }
    ssl_ja3_free(ssl_ja3_generate_fingerprint(data, size));
    return 0;
}
