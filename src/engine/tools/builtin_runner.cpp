#include "engine/tools/builtin_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "engine/tools/arguments_json.hpp"
#include "engine/tools/file_write.hpp"
#include "engine/tools/run_memory.hpp"
#include "util/async/blocking.hpp"
#include "util/file/open_beneath.hpp"
#include "util/file/read_bounded.hpp"
#include "util/text/cut.hpp"
#include "util/text/utf8.hpp"

namespace kavo::engine::tools {
namespace {

// The string member `name` of an object value, or nothing.
std::optional<std::string> string_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(name);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kHardLink = "the file has another name (a hard link)";
constexpr std::string_view kChanged = "the file changed after it was judged";

std::string missing(const char* name) {
  return std::string("missing '") + name + "' argument";
}

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// What read_file shows of a file: its text cut at the limit with the note.
// Only the bytes shown (and one more, to know that the file goes on) are read,
// and only they must be UTF-8.
std::expected<std::string, std::string> shown_text(util::FileHead head) {
  if (!head.more && head.bytes.size() <= kReadFileLimit) {
    if (!util::is_valid_utf8(head.bytes)) return std::unexpected(std::string(kNotUtf8));
    return std::move(head.bytes);
  }
  if (!util::is_valid_utf8(util::cut_at_char_boundary(head.bytes, kReadFileLimit)))
    return std::unexpected(std::string(kNotUtf8));
  return util::cut_with_note(head.bytes, kReadFileLimit);
}

std::expected<std::string, std::string> read_shown_text(const std::string& path) {
  auto head = util::read_file_head(path, kReadFileLimit + 1);
  if (!head) return std::unexpected(head.error().message());
  return shown_text(std::move(*head));
}

// Why a confined read read nothing. `replaced`: another file stands where the
// judged one stood (a new one renamed over it, a link put in its place), which
// may be judged in its turn.
struct ReadRefused {
  std::string why;
  bool replaced = false;
};

// A read the rules let through opens the file they judged, under the directory
// they judged it in and through no symbolic link; a file put in its place
// since, or given a second name, is not read.
std::expected<std::string, ReadRefused> read_judged_text(const ConfinedFile& judged) {
  const auto refused = [](std::string why, bool replaced = false) {
    return std::unexpected(ReadRefused{std::move(why), replaced});
  };
  auto dir = util::open_directory_without_links(judged.directory);
  if (!dir) return refused(dir.error().message());
  const std::string relative = judged.relative.empty() ? "." : judged.relative;
  auto fd = util::open_beneath(dir->get(), relative, O_RDONLY | O_NONBLOCK);
  // ELOOP: a symbolic link stands on the way now, where the judgement saw none.
  if (!fd) return refused(fd.error().message(), fd.error().value() == ELOOP);
  struct stat info{};
  if (::fstat(fd->get(), &info) != 0) return refused(system_text(errno));
  const FileIdentity opened{static_cast<std::uint64_t>(info.st_dev),
                            static_cast<std::uint64_t>(info.st_ino)};
  if (judged.judged != opened) return refused(std::string(kChanged), true);
  if (S_ISDIR(info.st_mode)) return refused(system_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return refused(std::string(kNotRegular));
  if (info.st_nlink > 1) return refused(std::string(kHardLink));
  auto head = util::read_descriptor_head(fd->get(), static_cast<std::size_t>(info.st_size),
                                         kReadFileLimit + 1);
  if (!head) return refused(head.error().message());
  auto text = shown_text(std::move(*head));
  if (!text) return refused(std::move(text.error()));
  return std::move(*text);
}

// How many times a read whose file keeps being replaced is judged again
// before it gives up.
constexpr int kJudgementsAgain = 3;

// read_judged_text, and for a file replaced since the judgement, the same
// rules on the new file: it is read when they let it through on their own. A
// replacement they would not allow (a link out, a second name, a denied name)
// is refused with what the last open found.
std::expected<std::string, std::string> read_confined_text(ConfinedFile judged) {
  for (int again = 0;; ++again) {
    auto text = read_judged_text(judged);
    if (text) return std::move(*text);
    if (!text.error().replaced || !judged.judge_again || again == kJudgementsAgain) {
      return std::unexpected(std::move(text.error().why));
    }
    auto anew = judged.judge_again();
    if (!anew) return std::unexpected(std::move(text.error().why));
    anew->judge_again = std::move(judged.judge_again);
    judged = std::move(*anew);
  }
}

boost::asio::awaitable<ToolOutcome> read_file(const nlohmann::json& args,
                                              const ToolCallContext& context) {
  auto path = string_member(args, "path");
  if (!path) co_return ToolOutcome::failure(missing("path"));
  std::string full = join_tool_path(context.working_dir, *path);
  auto text = co_await util::blocking([full, judged = context.confined] {
    return judged ? read_confined_text(*judged) : read_shown_text(full);
  });
  if (!text) co_return ToolOutcome::failure("failed to read " + full + ": " + text.error());
  co_return ToolOutcome::success(std::move(*text));
}

boost::asio::awaitable<ToolOutcome> write_file(const nlohmann::json& args,
                                               const ToolCallContext& context) {
  auto path = string_member(args, "path");
  if (!path) co_return ToolOutcome::failure(missing("path"));
  auto content = string_member(args, "content");
  if (!content) co_return ToolOutcome::failure(missing("content"));
  std::string full = join_tool_path(context.working_dir, *path);
  auto written = co_await util::blocking([full, content = *content, judged = context.confined] {
    return judged ? write_confined_file(full, *judged, content)
                  : write_file_in_place(full, content);
  });
  if (!written) co_return ToolOutcome::failure(written.error());
  co_return ToolOutcome::success("Written " + std::to_string(content->size()) + " bytes to " +
                                 *path);
}

boost::asio::awaitable<ToolOutcome> read_memory(const nlohmann::json& args,
                                                const ToolCallContext& context) {
  auto key = string_member(args, "key");
  if (!key) co_return ToolOutcome::failure(missing("key"));
  auto entry = context.memory ? context.memory->get(*key) : std::nullopt;
  if (!entry) co_return ToolOutcome::success("[memory key '" + *key + "' not found]");
  co_return ToolOutcome::success(entry->value);
}

boost::asio::awaitable<ToolOutcome> write_memory(const nlohmann::json& args,
                                                 const ToolCallContext& context) {
  auto key = string_member(args, "key");
  if (!key) co_return ToolOutcome::failure(missing("key"));
  auto content = string_member(args, "content");
  if (!content) co_return ToolOutcome::failure(missing("content"));
  RunMemory& memory = *context.memory;
  // Held from reading the previous entry until the new one is stored: each
  // event names the sequence of the write stored just before it.
  auto guard = co_await memory.key_locks().lock(*key);
  auto previous = memory.get(*key);
  auto event = events::Event::create(
      context.stream_id,
      events::MemoryWritten{*key, *content,
                            previous ? std::optional(previous->sequence) : std::nullopt},
      "agent");
  event.correlation_id = context.correlation_id;
  auto published = co_await memory.record(std::move(event));
  if (!published) {
    co_return ToolOutcome::failure("failed to publish MemoryWritten: " +
                                   published.error().message());
  }
  memory.put(*key, MemoryEntry{*content, *published});
  co_return ToolOutcome::success("Stored memory key '" + *key + "'");
}

}  // namespace

std::string join_tool_path(const std::string& working_dir, const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  if (working_dir.empty()) return path;
  if (working_dir.back() == '/') return working_dir + path;
  return working_dir + "/" + path;
}

boost::asio::awaitable<ToolOutcome> execute_builtin_tool(std::string name, std::string arguments,
                                                         const ToolCallContext& context) {
  auto args = parse_arguments_json(arguments);
  if (!args) co_return ToolOutcome::failure("invalid tool arguments JSON: " + args.error());
  if (name == "read_file") co_return co_await read_file(*args, context);
  if (name == "write_file") co_return co_await write_file(*args, context);
  if (name == "read_memory") co_return co_await read_memory(*args, context);
  if (name == "write_memory") co_return co_await write_memory(*args, context);
  co_return ToolOutcome::failure("unknown built-in tool: " + name);
}

}  // namespace kavo::engine::tools
