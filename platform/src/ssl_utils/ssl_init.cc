// One-time OpenSSL set-up shared by every TLS user of the process.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ssl_utils.h"
#include "vexo_log.h"

namespace {

std::mutex g_init_lock;
bool g_initialised = false;

// Feeds the generator from the kernel until OpenSSL calls it seeded, then
// polls once more. -1 when the device cannot be read.
int seed_random() {
    FILE *dev = std::fopen("/dev/urandom", "rb");
    if (!dev) {
        Vexo_runtime_log(nullptr, VEXO_LOG_FATAL, "ssl_init", "Error opening /dev/urandom for reading: %s",
                         std::strerror(errno));
        errno = 0;
        return -1;
    }
    unsigned char buf[256];
    while (RAND_status() != 1) {
        if (std::fread(buf, 1, sizeof buf, dev) != sizeof buf) {
            Vexo_runtime_log(nullptr, VEXO_LOG_FATAL, "ssl_init", "Error reading from /dev/urandom: %s",
                             std::strerror(errno));
            std::fclose(dev);
            return -1;
        }
        RAND_seed(buf, sizeof buf);
    }
    OPENSSL_cleanse(buf, sizeof buf);
    std::fclose(dev);
    if (RAND_poll() != 1) {
        Vexo_runtime_log(nullptr, VEXO_LOG_FATAL, "ssl_init", "RAND_poll() failed.");
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int ssl_init(void) {
    std::lock_guard<std::mutex> guard(g_init_lock);
    if (g_initialised) return 0;
    if (!OPENSSL_init_ssl(0, nullptr) ||
        !OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) ||
        !OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr))
        return -1;
    if (seed_random() != 0) return -1;
    g_initialised = true;
    return 0;
}
