// Readable tool outcomes in test failure messages.
#pragma once

#include <ostream>

#include "engine/tools/tool_outcome.hpp"

namespace kavo::engine::tools {

inline void PrintTo(const ToolOutcome& outcome, std::ostream* out) {
  *out << (outcome.ok() ? "success: " : "failure: ") << outcome.text;
}

}  // namespace kavo::engine::tools
