/*
 * Runs `uv sync` in a project directory and reports how it ended. The checks go from cheap to
 * costly: the project file, then uv on PATH, then the child process itself, and the first failure
 * returns its message without going further. The child shares this process's three standard
 * streams, so its output is never captured here and only its exit status decides the result.
 */
#include "cli/fetch.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "cli/commands.hpp"
#include "cli/setup.hpp"
#include "util/async/runtime.hpp"
#include "util/process/child_process.hpp"

namespace kavo::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUvNotFound =
    "`uv` not found on PATH. kavo fetch wraps `uv sync` — install uv first:\n"
    "    curl -LsSf https://astral.sh/uv/install.sh | sh          # macOS and Linux\n"
    "    powershell -c \"irm https://astral.sh/uv/install.ps1 | iex\"  # Windows\n"
    "See https://docs.astral.sh/uv/getting-started/installation/ for other ways.";

// lstat does not follow links, so a dangling symlink or a directory counts as present, while a
// failing lstat of any kind counts as absent.
bool something_at(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Keeps an unset PATH (nothing) apart from an empty one (an empty text), and copies the value
// because getenv's pointer may not survive a later change of the environment.
std::optional<std::string> environment_path() {
  const char* value = std::getenv("PATH");
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> find_uv(const std::optional<std::string>& path_value) {
  if (!path_value) return std::nullopt;
  auto found = util::find_program("uv", path_value, std::nullopt);
  if (!found) return std::nullopt;
  return *found;
}

std::expected<void, std::string> fetch_command(const fs::path& project_dir, CommandOutput& output) {
  if (!something_at(project_dir / "pyproject.toml")) {
    return std::unexpected("no pyproject.toml in " + project_dir.string() +
                           " — run `kavo init` first, or cd into a kavo project");
  }
  const auto uv = find_uv(environment_path());
  if (!uv) return std::unexpected(std::string(kUvNotFound));

  output.out("kavo fetch: syncing project venv via `uv sync` (" + project_dir.string() + ")\n");
  // uv writes to the same terminal: what we printed must come first.
  output.flush();

  util::SpawnOptions options;
  options.program = *uv;
  options.args = {"sync"};
  options.working_dir = project_dir.string();
  options.stdin_mode = util::StdioMode::Inherit;
  options.stdout_mode = util::StdioMode::Inherit;
  options.stderr_mode = util::StdioMode::Inherit;
  auto child = util::ChildProcess::spawn(options);
  if (!child) return std::unexpected("failed to spawn `uv sync`: " + child.error().message());

  // Waiting is a coroutine, so this otherwise synchronous command needs a runtime to drive it;
  // block_on returns when the child has ended.
  util::CurrentThreadRuntime runtime;
  auto status = runtime.block_on(child->wait());
  if (!status) return std::unexpected("failed to wait for `uv sync`: " + status.error().message());
  // No exit code means a signal ended the child; this must be tested before the code is read
  // below.
  if (!status->code) return std::unexpected(std::string("`uv sync` was terminated by signal"));
  if (*status->code != 0) {
    return std::unexpected("`uv sync` exited with status " + std::to_string(*status->code));
  }
  output.out("\nReady. Project .venv is at " + (project_dir / ".venv").string() + "\n");
  output.out("Next:  kavo run <pipeline>   # or `kavo serve <pipeline>`\n");
  return {};
}

CommandResult run_fetch_command(const Fetch& args) {
  auto dir = resolve_project_dir(args.dir);
  if (!dir) return std::unexpected(dir.error());
  return fetch_command(*dir, process_streams());
}

}  // namespace kavo::cli
