// What running one tool call yields, and what every caller passes with a call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/id/uuid.hpp"

namespace kavo::util {
class OneShot;
}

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

// The identity of a file on its machine: its device and inode numbers.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The file an allowed read or write was judged on: a directory that existed
// and was free of symbolic links when judged, and the path under it.
struct ConfinedFile {
  std::string directory;  // absolute
  std::string relative;   // components under `directory`, no "." or ".."; empty: itself
  // Reads only: the file that was there when judged, or nothing when nothing
  // was. A read opens that same file or fails.
  std::optional<FileIdentity> judged = std::nullopt;
  // Reads only, when set: the same rules judging the read again on whatever
  // its path names now. It yields the file the new verdict confines the read
  // to, or nothing when the rules would no longer let the read through on
  // their own. A file replaced after the judgement (a new version renamed
  // into place by an editor, a log rotation, another write_file) is read when
  // the rules allow its replacement too. It is how the file is judged, not
  // what was judged: equality leaves it out.
  std::function<std::optional<ConfinedFile>()> judge_again = nullptr;
  friend bool operator==(const ConfinedFile& a, const ConfinedFile& b) {
    return a.directory == b.directory && a.relative == b.relative && a.judged == b.judged;
  }
};

struct ToolCallContext {
  // Relative file paths resolve against it, and a new shell session starts in it.
  std::string working_dir;
  std::shared_ptr<RunMemory> memory;
  // The run's stream ("pipeline-{}-{}"), not a step's sub-stream: the shell
  // session key and the stream of memory events.
  std::string stream_id;
  util::Uuid correlation_id;
  // Set when the rules let a read_file or write_file call through on their
  // own (inside the project, inside an allowed directory): the call then
  // touches exactly the file they judged, or fails.
  std::optional<ConfinedFile> confined;
  // The run's stop, when it has one: a shell command of a stopped run is not
  // started, and one running ends at once.
  std::shared_ptr<const util::OneShot> stop;
};

}  // namespace kavo::engine::tools
