// Where a listing command writes its text: standard output in the program,
// a string in tests. The listing hands over whole lines or pages of lines.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kavo::cli {

using WriteText = std::function<void(std::string_view)>;

// A command's result: success, or the one error text the command line prints.
using CommandResult = std::expected<void, std::string>;

}  // namespace kavo::cli
