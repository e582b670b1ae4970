// A condition of a rule as the indexes report it: which rule of which compile
// table, and which of its groups a hit satisfies.
#pragma once

#include <cstdint>

namespace nork {

struct CondRef {
    uint16_t compile_table;
    uint8_t group;
    int32_t rule;
};

}  // namespace nork
