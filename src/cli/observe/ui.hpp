// One whole frame of the terminal browser painted from the app state: the
// runs, pipeline and events panes side by side and the help line below.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/observe/canvas.hpp"

namespace kavo::cli::observe {

struct ObserveApp;

// Reads the state only; every frame is built from scratch.
void draw_observe(Buffer& buffer, const ObserveApp& app);

// The first `count` characters (scalar values) of the text, or all of it.
[[nodiscard]] std::string take_chars(std::string_view text, std::size_t count);

}  // namespace kavo::cli::observe
