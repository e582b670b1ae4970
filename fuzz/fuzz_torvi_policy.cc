// What the HTTP policy reads from the rule source: the JSON user region of a
// control rule and the rows of its three profile tables. The first byte picks
// the parser (0: user region with the action in the second byte, 1 to 3: a
// profile row of table 0 to 2); whatever the input, the record it builds (or
// none) is consistent and shared and dropped cleanly.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "torvi_policy_param.h"
#include "vexo_log.h"

namespace {

void __user_region(uint8_t action, const std::string &region)
{
    policy_action_param *p = policy_action_param_parse(1, action, region.c_str(), region.size(), nullptr);
    if (p == nullptr) {
        return;
    }
    if (p->rules.size() > TORVI_REPLACE_RULES_MAX || p->type < POLICY_ACTION_REDIRECT || p->type > POLICY_ACTION_NONE ||
        (p->code != 0 && (p->code < 100 || p->code > 599))) {
        __builtin_trap();
    }
    for (const auto &r : p->rules) {
        if (r.zone < REPLACE_ZONE_NONE || r.zone > REPLACE_ZONE_RESP_BODY) {
            __builtin_trap();
        }
    }
    policy_action_param_ref(p);
    policy_action_param_unref(p);
    policy_action_param_unref(p);
}

void __profile_row(int table, const std::string &row)
{
    manipulate_profile *p = manipulate_profile_parse(table, row.c_str());
    if (p == nullptr) {
        return;
    }
    if (p->name.size() > TORVI_PROFILE_TEXT_MAX || p->path.size() > TORVI_PROFILE_TEXT_MAX ||
        p->format.size() > TORVI_PROFILE_TEXT_MAX) {
        __builtin_trap();
    }
    manipulate_profile_ref(p);
    manipulate_profile_unref(p);
    manipulate_profile_unref(p);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Every refused region or row is logged: millions of lines over a long run.
    Vexo_set_verbose(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    int which = data[0] % 4;
    if (which == 0) {
        __user_region(data[1], std::string(reinterpret_cast<const char *>(data + 2), size - 2));
    } else {
        // Rows end at their first zero byte, as the rule source hands them.
        std::string row(reinterpret_cast<const char *>(data + 1), size - 1);
        __profile_row(which - 1, row.substr(0, row.find('\0')));
    }
    return 0;
}
