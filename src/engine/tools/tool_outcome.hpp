// What running one tool call yields, and what every caller passes with a call.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "util/id/uuid.hpp"

namespace kavo::engine::tools {

class RunMemory;

// Success carries the observation text, failure the error text. The kind is
// kept beside the text and never read from it: a file that begins "[denied"
// is still a successful read.
struct ToolOutcome {
  enum class Kind { success, failure };

  Kind kind = Kind::success;
  std::string text;

  static ToolOutcome success(std::string text) { return {Kind::success, std::move(text)}; }
  static ToolOutcome failure(std::string text) { return {Kind::failure, std::move(text)}; }
  bool ok() const { return kind == Kind::success; }
  bool operator==(const ToolOutcome&) const = default;
};

struct ToolCallContext {
  // Relative file paths resolve against it, and a new shell session starts in it.
  std::string working_dir;
  std::shared_ptr<RunMemory> memory;
  // The run's stream ("pipeline-{}-{}"), not a step's sub-stream: the shell
  // session key and the stream of memory events.
  std::string stream_id;
  util::Uuid correlation_id;
};

}  // namespace kavo::engine::tools
