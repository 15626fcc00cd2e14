// Names numbered in a loop ("f", 3, ".vtrx" gives "f3.vtrx").
#pragma once

#include <string>
#include <string_view>

namespace vantrel_test {

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict, inside char_traits) on
// "literal" + std::string, whose operator+ inserts at the front of the right operand.
inline std::string NumberedName(std::string_view prefix, long number,
                                std::string_view suffix = {}) {
    std::string name(prefix);
    name += std::to_string(number);
    name += suffix;
    return name;
}

}  // namespace vantrel_test
