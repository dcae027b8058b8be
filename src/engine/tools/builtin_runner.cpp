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
#include "util/id/uuid.hpp"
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

// A read the rules let through opens the file they judged, under the directory
// they judged it in and through no symbolic link; a file put in its place
// since, or given a second name, is not read.
std::expected<std::string, std::string> read_judged_text(const ConfinedFile& judged) {
  auto dir = util::open_directory_without_links(judged.directory);
  if (!dir) return std::unexpected(dir.error().message());
  const std::string relative = judged.relative.empty() ? "." : judged.relative;
  auto fd = util::open_beneath(dir->get(), relative, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error().message());
  struct stat info{};
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(system_text(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(system_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotRegular));
  const FileIdentity opened{static_cast<std::uint64_t>(info.st_dev),
                            static_cast<std::uint64_t>(info.st_ino)};
  if (judged.judged != opened) return std::unexpected(std::string(kChanged));
  if (info.st_nlink > 1) return std::unexpected(std::string(kHardLink));
  auto head = util::read_descriptor_head(fd->get(), static_cast<std::size_t>(info.st_size),
                                         kReadFileLimit + 1);
  if (!head) return std::unexpected(head.error().message());
  return shown_text(std::move(*head));
}

std::expected<void, std::string> write_all(int fd, std::string_view left) {
  while (!left.empty()) {
    ssize_t wrote = ::write(fd, left.data(), left.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    left.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

// A write a person approved goes where the path leads, links included, and
// replaces the file's contents in place. It opens without waiting: a FIFO
// without a reader would block for ever.
std::expected<void, std::string> write_in_place(const std::string& full,
                                                const std::string& content) {
  std::filesystem::path parent = std::filesystem::path(full).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected("failed to create directories: " + error.message());
  }
  const auto failed = [&](std::string why) {
    return std::unexpected("failed to write " + full + ": " + std::move(why));
  };
  util::UniqueFd fd(::open(full.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  // ENXIO: a FIFO that nobody reads.
  if (!fd && errno == ENXIO) return failed(std::string(kNotRegular));
  if (!fd) return failed(system_text(errno));
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return failed(system_text(errno));
  if (!S_ISREG(info.st_mode)) return failed(std::string(kNotRegular));
  if (::ftruncate(fd.get(), 0) != 0) return failed(system_text(errno));
  if (auto done = write_all(fd.get(), content); !done) return failed(done.error());
  if (::close(fd.release()) != 0) return failed(system_text(errno));
  return {};
}

// A name beside the file for its new contents, unlikely to be taken.
std::string fresh_name() {
  return ".kavo-write-" + util::Uuid::new_v4().to_string();
}

// Writes the new contents to a fresh file beside the judged name and renames
// it into place. No file that exists is ever opened for writing, so a name
// swapped in meanwhile (a hard link to a file elsewhere, a symbolic link) loses
// that name at most; its contents stay as they were.
std::expected<void, std::string> replace_file(int parent, const std::string& name,
                                              const std::string& content) {
  if (name.empty()) return std::unexpected(system_text(EISDIR));
  struct stat info{};
  std::optional<mode_t> kept_mode;
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return std::unexpected(system_text(ELOOP));
    if (S_ISDIR(info.st_mode)) return std::unexpected(system_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotRegular));
    if (info.st_nlink > 1) return std::unexpected(std::string(kHardLink));
    kept_mode = info.st_mode & 0777;
  } else if (errno != ENOENT) {
    return std::unexpected(system_text(errno));
  }
  std::string temporary = fresh_name();
  util::UniqueFd fd(::openat(parent, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(system_text(errno));
  auto fail = [&](int error) {
    ::unlinkat(parent, temporary.c_str(), 0);
    return std::unexpected(system_text(error));
  };
  if (auto done = write_all(fd.get(), content); !done) {
    ::unlinkat(parent, temporary.c_str(), 0);
    return std::unexpected(done.error());
  }
  if (kept_mode && ::fchmod(fd.get(), *kept_mode) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::renameat(parent, temporary.c_str(), parent, name.c_str()) != 0) return fail(errno);
  return {};
}

// A write the rules let through lands on the file they judged: the missing
// directories above it are made under the judged directory through no
// symbolic link, and the file is replaced whole (see replace_file).
std::expected<void, std::string> write_judged_file(const std::string& full,
                                                   const ConfinedFile& judged,
                                                   const std::string& content) {
  const auto slash = judged.relative.rfind('/');
  const std::string name =
      slash == std::string::npos ? judged.relative : judged.relative.substr(slash + 1);
  auto dir = util::open_directory_without_links(judged.directory);
  if (!dir) return std::unexpected("failed to create directories: " + dir.error().message());
  util::UniqueFd parent;
  if (slash != std::string::npos) {
    auto made = util::make_directories_beneath(dir->get(), judged.relative.substr(0, slash));
    if (!made) return std::unexpected("failed to create directories: " + made.error().message());
    parent = std::move(*made);
  } else {
    parent = std::move(*dir);
  }
  if (auto done = replace_file(parent.get(), name, content); !done) {
    return std::unexpected("failed to write " + full + ": " + done.error());
  }
  return {};
}

boost::asio::awaitable<ToolOutcome> read_file(const nlohmann::json& args,
                                              const ToolCallContext& context) {
  auto path = string_member(args, "path");
  if (!path) co_return ToolOutcome::failure(missing("path"));
  std::string full = join_tool_path(context.working_dir, *path);
  auto text = co_await util::blocking([full, judged = context.confined] {
    return judged ? read_judged_text(*judged) : read_shown_text(full);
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
    return judged ? write_judged_file(full, *judged, content) : write_in_place(full, content);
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
