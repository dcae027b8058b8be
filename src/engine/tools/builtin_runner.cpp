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

std::string missing(const char* name) {
  return std::string("missing '") + name + "' argument";
}

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// The whole file as UTF-8 text, or the reason it cannot be had.
std::expected<std::string, std::string> read_text_file(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!util::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

std::expected<void, std::string> write_whole_file(const std::string& path,
                                                  const std::string& content) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(system_text(errno));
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
  auto text = co_await util::blocking([full] { return read_text_file(full); });
  if (!text) co_return ToolOutcome::failure("failed to read " + full + ": " + text.error());
  co_return ToolOutcome::success(util::cut_with_note(*text, kReadFileLimit));
}

boost::asio::awaitable<ToolOutcome> write_file(const nlohmann::json& args,
                                               const ToolCallContext& context) {
  auto path = string_member(args, "path");
  if (!path) co_return ToolOutcome::failure(missing("path"));
  auto content = string_member(args, "content");
  if (!content) co_return ToolOutcome::failure(missing("content"));
  std::string full = join_tool_path(context.working_dir, *path);
  auto written =
      co_await util::blocking([full, content = *content]() -> std::expected<void, std::string> {
        std::filesystem::path parent = std::filesystem::path(full).parent_path();
        if (!parent.empty()) {
          std::error_code error;
          std::filesystem::create_directories(parent, error);
          if (error) return std::unexpected("failed to create directories: " + error.message());
        }
        if (auto done = write_whole_file(full, content); !done) {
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
