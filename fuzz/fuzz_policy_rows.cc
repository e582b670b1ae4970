// Rows of the decryption policy tables as the rule source delivers them:
// the first byte picks the table, the rest is the row (or, with the low bit
// of the second byte set, the user-region/profile column of a well-formed
// row). Whatever the row, building and dropping its value must be clean.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "ssl_policy_enforcer_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    bool security = (data[0] & 1) == 0;
    bool wrap = (data[1] & 1) != 0;
    std::string body(reinterpret_cast<const char *>(data + 2), size - 2);
    std::string line = !wrap ? body : security ? "7\t0\t0\t0\t0\t\t" + body + "\t1" : "3\tname\t" + body + "\t1";

    void *ad = nullptr;
    if (security) {
        intercept_param_new_cb(0, "7", line.c_str(), &ad, 0, nullptr);
        void *copy = nullptr;
        intercept_param_dup_cb(0, &copy, &ad, 0, nullptr);
        intercept_param_free_cb(0, &copy, 0, nullptr);
        intercept_param_free_cb(0, &ad, 0, nullptr);
    } else {
        profile_param_new_cb(0, "3", line.c_str(), &ad, 0, nullptr);
        void *copy = nullptr;
        profile_param_dup_cb(0, &copy, &ad, 0, nullptr);
        profile_param_free_cb(0, &copy, 0, nullptr);
        profile_param_free_cb(0, &ad, 0, nullptr);
    }
    return 0;
}
