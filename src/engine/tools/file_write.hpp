// How write_file puts its contents on disk: where a person approved the write,
// through the path as it leads; where the rules let it through on their own,
// onto the very file they judged and only as the file system's own rules
// (permissions, owner) let kavo's user write it in place.
#pragma once

#include <expected>
#include <string>

#include "engine/tools/tool_outcome.hpp"

namespace kavo::engine::tools {

// Writes `content` to `full` wherever its links lead, creating the missing
// directories; the file is rewritten in place. Fails with "failed to create
// directories: {}" or "failed to write {full}: {}".
[[nodiscard]] std::expected<void, std::string> write_file_in_place(const std::string& full,
                                                                   const std::string& content);

// Writes `content` to the file `judged` names, under its directory and
// through no symbolic link, making the missing directories the same way.
// Fails as write_file_in_place does (`full` names the file in the texts),
// and with "the file has another name (a hard link)" for a file with a
// second name.
[[nodiscard]] std::expected<void, std::string> write_confined_file(const std::string& full,
                                                                   const ConfinedFile& judged,
                                                                   const std::string& content);

}  // namespace kavo::engine::tools
