// Base64url text comes from outside (tokens, URLs): the decoder must stay
// inside the room its header promises and agree with a plain reference.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vrx_utils.h"

namespace {

int __value(unsigned char c)
{
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char *p = c != 0 ? strchr(alphabet, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - alphabet) : -1;
}

// Straightforward reference: groups of four, then the tail.
bool __reference(const std::string &in, std::vector<unsigned char> *out)
{
    std::string text = in.substr(0, in.find('='));
    if (text.size() % 4 == 1)
        return false;
    std::vector<int> v;
    for (unsigned char c : text) {
        if (__value(c) < 0)
            return false;
        v.push_back(__value(c));
    }
    size_t i = 0;
    for (; i + 4 <= v.size(); i += 4) {
        out->push_back(static_cast<unsigned char>(v[i] << 2 | v[i + 1] >> 4));
        out->push_back(static_cast<unsigned char>((v[i + 1] & 15) << 4 | v[i + 2] >> 2));
        out->push_back(static_cast<unsigned char>((v[i + 2] & 3) << 6 | v[i + 3]));
    }
    if (v.size() - i >= 2)
        out->push_back(static_cast<unsigned char>(v[i] << 2 | v[i + 1] >> 4));
    if (v.size() - i == 3)
        out->push_back(static_cast<unsigned char>((v[i + 1] & 15) << 4 | v[i + 2] >> 2));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    in = std::string(in.c_str()); // the decoder reads a C string
    size_t room = in.size() * 3 / 4;
    // Exactly the documented room on the heap, so any overrun is caught.
    auto *out = static_cast<unsigned char *>(malloc(room > 0 ? room : 1));
    size_t n = vrx_decode_base64url(out, in.c_str());

    std::vector<unsigned char> want;
    bool ok = __reference(in, &want);
    if (n > room || (ok && (n != want.size() || (n > 0 && memcmp(out, want.data(), n) != 0))) || (!ok && n != 0))
        abort();
    free(out);
    return 0;
}
