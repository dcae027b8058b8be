// Settings a project loads without fault but that cannot do what they say: an
// agent's own `model` (every agent step asks the one model of `llm:`), an
// approval channel named where no `approvals:` entry defines it (its calls
// wait for an answer no process can give), an `ask:` step's channel that no
// command answers (the step waits out its timeout), and an output's `on:` name
// that names no event kind (the output never fires for it). The commands that run
// pipelines warn about them; nothing else changes.
#pragma once

#include <string>
#include <vector>

#include "config/loader.hpp"

namespace kavo::cli {

// One complete line each ("warning: …", no line end), agents first, then the
// project's default channel, then the pipelines, each group in name order,
// then the `ask:` steps by pipeline name and in step order, then the outputs
// in section order, each name in its `on:` order.
// Names and values are escaped: none of their control characters reaches the
// terminal.
[[nodiscard]] std::vector<std::string> project_warnings(const config::LoadedProject& project);

}  // namespace kavo::cli
