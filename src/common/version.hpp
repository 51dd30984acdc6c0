#pragma once
// The program's version, set in one place: the project version in the top CMakeLists.txt.

#include <string_view>

namespace tarvo {

std::string_view version();

}  // namespace tarvo
