#include "engine/tools/builtin_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "engine/tools/arguments_json.hpp"
#include "engine/tools/run_memory.hpp"
#include "util/async/blocking.hpp"
#include "util/file/open_beneath.hpp"
#include "util/file/read_bounded.hpp"
#include "util/process/unique_fd.hpp"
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

std::string missing(const char* name) {
  return std::string("missing '") + name + "' argument";
}

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// What read_file shows of the file: its text cut at the limit with the note.
// Only the bytes shown (and one more, to know that the file goes on) are read,
// and only they must be UTF-8.
std::expected<std::string, std::string> read_shown_text(const std::string& path) {
  auto head = util::read_file_head(path, kReadFileLimit + 1);
  if (!head) return std::unexpected(head.error().message());
  if (!head->more && head->bytes.size() <= kReadFileLimit) {
    if (!util::is_valid_utf8(head->bytes)) return std::unexpected(std::string(kNotUtf8));
    return std::move(head->bytes);
  }
  if (!util::is_valid_utf8(util::cut_at_char_boundary(head->bytes, kReadFileLimit)))
    return std::unexpected(std::string(kNotUtf8));
  return util::cut_with_note(head->bytes, kReadFileLimit);
}

// Opens the file a write goes to, not yet truncated. A write the rules let
// through opens exactly the file they judged, through no symbolic link; any
// write opens without waiting (a FIFO without a reader would block for ever).
std::expected<util::UniqueFd, std::error_code> open_write_target(
    const std::string& full, const std::optional<ConfinedWrite>& confined) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC;
  if (!confined) {
    util::UniqueFd fd(::open(full.c_str(), kFlags, 0666));
    if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
    return fd;
  }
  auto dir = util::open_directory_without_links(confined->directory);
  if (!dir) return std::unexpected(dir.error());
  return util::open_beneath(dir->get(), confined->relative, kFlags, 0666);
}

// Creates the missing directories above the file, under the allowed directory
// and through no symbolic link for a confined write.
std::expected<void, std::string> make_parent_directories(
    const std::string& full, const std::optional<ConfinedWrite>& confined) {
  if (!confined) {
    const std::filesystem::path parent = std::filesystem::path(full).parent_path();
    if (parent.empty()) return {};
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(error.message());
    return {};
  }
  const auto slash = confined->relative.rfind('/');
  if (slash == std::string::npos) return {};
  auto dir = util::open_directory_without_links(confined->directory);
  if (!dir) return std::unexpected(dir.error().message());
  auto made = util::make_directories_beneath(dir->get(), confined->relative.substr(0, slash));
  if (!made) return std::unexpected(made.error().message());
  return {};
}

std::expected<void, std::string> write_whole_file(const std::string& full,
                                                  const std::optional<ConfinedWrite>& confined,
                                                  const std::string& content) {
  auto opened = open_write_target(full, confined);
  // ENXIO: a FIFO that nobody reads; it must not wait for one.
  if (!opened && opened.error() == std::errc::no_such_device_or_address)
    return std::unexpected(std::string(kNotRegular));
  if (!opened) return std::unexpected(opened.error().message());
  util::UniqueFd fd = std::move(*opened);
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotRegular));
  // A hard link made after the judgement would carry the write elsewhere.
  if (confined && info.st_nlink > 1) {
    return std::unexpected(std::string("the file has another name (a hard link)"));
  }
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(system_text(errno));
  std::string_view left = content;
  while (!left.empty()) {
    ssize_t wrote = ::write(fd.get(), left.data(), left.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    left.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::close(fd.release()) != 0) return std::unexpected(system_text(errno));
  return {};
}

boost::asio::awaitable<ToolOutcome> read_file(const nlohmann::json& args,
                                              const ToolCallContext& context) {
  auto path = string_member(args, "path");
  if (!path) co_return ToolOutcome::failure(missing("path"));
  std::string full = join_tool_path(context.working_dir, *path);
  auto text = co_await util::blocking([full] { return read_shown_text(full); });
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
  auto written = co_await util::blocking(
      [full, content = *content,
       confined = context.confined_write]() -> std::expected<void, std::string> {
        if (auto made = make_parent_directories(full, confined); !made) {
          return std::unexpected("failed to create directories: " + made.error());
        }
        if (auto done = write_whole_file(full, confined, content); !done) {
          return std::unexpected("failed to write " + full + ": " + done.error());
        }
        return {};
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
  auto published = co_await memory.bus()->publish(std::move(event));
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
