// JA3: a ClientHello reduced to the numbers that identify the client software.
#include "ssl_ja3.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "ssl_chello.h"

namespace {

// Bounded reader over untrusted bytes: every read fails once past the end.
class reader {
  public:
    explicit reader(std::span<const unsigned char> b) : b_(b) {}

    std::optional<unsigned> u8() {
        if (pos_ + 1 > b_.size()) return std::nullopt;
        return b_[pos_++];
    }
    std::optional<unsigned> u16() {
        if (pos_ + 2 > b_.size()) return std::nullopt;
        unsigned v = (b_[pos_] << 8) | b_[pos_ + 1];
        pos_ += 2;
        return v;
    }
    std::optional<unsigned> u24() {
        if (pos_ + 3 > b_.size()) return std::nullopt;
        unsigned v = (b_[pos_] << 16) | (b_[pos_ + 1] << 8) | b_[pos_ + 2];
        pos_ += 3;
        return v;
    }
    // The next n bytes as a reader of their own.
    std::optional<reader> sub(size_t n) {
        if (pos_ + n > b_.size()) return std::nullopt;
        reader r(b_.subspan(pos_, n));
        pos_ += n;
        return r;
    }
    bool skip(size_t n) { return sub(n).has_value(); }
    bool done() const { return pos_ == b_.size(); }

  private:
    std::span<const unsigned char> b_;
    size_t pos_ = 0;
};

void append_value(std::string &field, unsigned v) {
    if (!field.empty()) field += '-';
    field += std::to_string(v);
}

// A list of two-byte values with the given length prefix, GREASE left out.
bool read_u16_list(reader list, std::string &field) {
    while (!list.done()) {
        auto v = list.u16();
        if (!v) return false;
        if (!ssl_is_grease_value(static_cast<uint16_t>(*v))) append_value(field, *v);
    }
    return true;
}

struct ja3_fields {
    unsigned version = 0;
    std::string ciphers, extensions, curves, point_formats;
};

bool read_extensions(reader exts, ja3_fields &f) {
    while (!exts.done()) {
        auto type = exts.u16();
        auto len = exts.u16();
        if (!type || !len) return false;
        auto body = exts.sub(*len);
        if (!body) return false;
        if (ssl_is_grease_value(static_cast<uint16_t>(*type))) continue;
        append_value(f.extensions, *type);
        if (*type == 10) {
            auto n = body->u16();
            auto list = n ? body->sub(*n) : std::nullopt;
            if (!list || !read_u16_list(*list, f.curves)) return false;
        } else if (*type == 11) {
            auto n = body->u8();
            auto list = n ? body->sub(*n) : std::nullopt;
            if (!list) return false;
            while (auto pf = list->u8()) append_value(f.point_formats, *pf);
        }
    }
    return true;
}

// The ClientHello must be complete within the first record.
bool read_client_hello(std::span<const unsigned char> bytes, ja3_fields &f) {
    reader rec(bytes);
    auto content_type = rec.u8();
    auto record_version = rec.u16();
    auto record_len = rec.u16();
    if (!content_type || *content_type != 22 || !record_version || !record_len) return false;
    auto record = rec.sub(*record_len);
    if (!record) return false;

    auto msg_type = record->u8();
    auto msg_len = record->u24();
    if (!msg_type || *msg_type != 1 || !msg_len) return false;
    auto hello = record->sub(*msg_len);
    if (!hello) return false;

    auto version = hello->u16();
    if (!version || !hello->skip(32)) return false;
    f.version = *version;
    auto sid_len = hello->u8();
    if (!sid_len || !hello->skip(*sid_len)) return false;
    auto cs_len = hello->u16();
    auto suites = cs_len ? hello->sub(*cs_len) : std::nullopt;
    if (!suites || !read_u16_list(*suites, f.ciphers)) return false;
    auto comp_len = hello->u8();
    if (!comp_len || !hello->skip(*comp_len)) return false;
    if (hello->done()) return true;
    auto ext_len = hello->u16();
    auto exts = ext_len ? hello->sub(*ext_len) : std::nullopt;
    return exts && read_extensions(*exts, f) && hello->done();
}

std::string md5_hex(const std::string &text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (!EVP_Digest(text.data(), text.size(), md, &md_len, EVP_md5(), nullptr)) return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < md_len; i++) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0x0f];
    }
    return out;
}

char *dup_string(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

} // namespace

extern "C" ssl_ja3 *ssl_ja3_generate_fingerprint(const unsigned char *bytes, size_t length) {
    if (!bytes || length < 6) return nullptr;
    ja3_fields f;
    if (!read_client_hello({bytes, length}, f)) return nullptr;
    std::string text = std::to_string(f.version) + "," + f.ciphers + "," + f.extensions + "," + f.curves + "," +
                       f.point_formats;
    std::string hash = md5_hex(text);
    if (hash.empty()) return nullptr;

    auto *fp = static_cast<ssl_ja3 *>(std::calloc(1, sizeof(ssl_ja3)));
    if (!fp) return nullptr;
    fp->ja3 = dup_string(text);
    fp->ja3_hash = dup_string(hash);
    if (!fp->ja3 || !fp->ja3_hash) {
        ssl_ja3_free(fp);
        return nullptr;
    }
    return fp;
}

extern "C" void ssl_ja3_free(ssl_ja3 *fp) {
    if (!fp) return;
    std::free(fp->ja3);
    std::free(fp->ja3_hash);
    std::free(fp);
}
