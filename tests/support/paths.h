// Writing paths in tests: u"..." literals as the library's path units, on either build.
#pragma once

#include <string_view>

#include "index_files.h"

namespace vantrel_test {

inline PathString Units(std::u16string_view text) {
    return PathString(text.begin(), text.end());
}

inline PathString Repeat(char16_t unit, std::size_t count) {
    return PathString(count, static_cast<Vantrel_PathUnit>(unit));
}

}  // namespace vantrel_test
