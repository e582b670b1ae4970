// Rows of the traffic mirror's policy and profile tables as the rule source
// delivers them: the first byte picks the table, the rest is the row (or,
// with the low bit of the second byte set, the JSON column of a well-formed
// row). Whatever the row, building, sharing and dropping its object must be
// clean.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "traffic_mirror_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    bool policy = (data[0] & 1) == 0;
    bool wrap = (data[1] & 1) != 0;
    std::string body(reinterpret_cast<const char *>(data + 2), size - 2);
    std::string line = !wrap ? body : policy ? "7\t0\t0\t0\t0\t\t" + body + "\t1" : "5\tname\t" + body + "\t1";

    void *ad = nullptr, *copy = nullptr;
    if (policy) {
        traffic_mirror_policy_new_cb(0, "7", line.c_str(), &ad, 0, nullptr);
        traffic_mirror_policy_dup_cb(0, &copy, &ad, 0, nullptr);
        traffic_mirror_policy_free_cb(0, &ad, 0, nullptr);
        traffic_mirror_policy_free_cb(0, &copy, 0, nullptr);
    } else {
        traffic_mirror_profile_new_cb(0, "5", line.c_str(), &ad, 0, nullptr);
        traffic_mirror_profile_dup_cb(0, &copy, &ad, 0, nullptr);
        traffic_mirror_profile_free_cb(0, &ad, 0, nullptr);
        traffic_mirror_profile_free_cb(0, &copy, 0, nullptr);
    }
    return 0;
}
