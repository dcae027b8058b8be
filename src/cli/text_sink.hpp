// Where a listing command writes its text: standard output in the program,
// a string in tests. The listing hands over whole lines or pages of lines.
#pragma once

#include <functional>
#include <string_view>

#include "cli/commands.hpp"

namespace kavo::cli {

using WriteText = std::function<void(std::string_view)>;

}  // namespace kavo::cli
