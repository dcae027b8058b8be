// What running one tool call yields, and what every caller passes with a call.
#pragma once

#include <memory>
#include <optional>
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

// Where an allowed file write lands: the allowed directory it was judged
// inside and the file under it, both free of symbolic links when judged.
struct ConfinedWrite {
  std::string directory;  // absolute
  std::string relative;   // components under `directory`, no "." or ".."
  friend bool operator==(const ConfinedWrite&, const ConfinedWrite&) = default;
};

struct ToolCallContext {
  // Relative file paths resolve against it, and a new shell session starts in it.
  std::string working_dir;
  std::shared_ptr<RunMemory> memory;
  // The run's stream ("pipeline-{}-{}"), not a step's sub-stream: the shell
  // session key and the stream of memory events.
  std::string stream_id;
  util::Uuid correlation_id;
  // Set when the rules let a write_file call through because it lies inside an
  // allowed directory: the write then goes to exactly that file, or fails.
  std::optional<ConfinedWrite> confined_write;
};

}  // namespace kavo::engine::tools
