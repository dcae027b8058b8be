/*
 * Decides whether a command should continue in the project's own program and, if so, replaces this
 * process with it. A path returned by venv_hop_target is what reexec_into_venv takes, and that
 * call does not come back. The two share one environment variable: the first declines when it is
 * present and the second sets it, so the new process does not hop again.
 */
#include "cli/venv_hop.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/io/process_exit.hpp"

extern char** environ;

namespace kavo::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReexecVariable = "KAVO_VENV_REEXEC";

// The `--dir` of the commands that hop; none for the others.
std::optional<std::optional<fs::path>> hop_dir(const Commands& command) {
  if (const auto* run = std::get_if<Run>(&command)) return run->dir;
  if (const auto* serve = std::get_if<Serve>(&command)) return serve->dir;
  if (const auto* resume = std::get_if<Resume>(&command)) return resume->dir;
  return std::nullopt;
}

// Both paths are resolved through symlinks, so a candidate that links to the running binary counts
// as the same program. If either cannot be resolved the answer is false.
bool is_running_program(const fs::path& candidate) {
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) return false;
  const fs::path target = fs::canonical(candidate, ec);
  return !ec && self == target;
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

[[noreturn]] void fail(const fs::path& program, std::string_view reason) {
  std::string text = "error: failed to re-exec into project venv (";
  text += program.string();
  text += "): ";
  text += reason;
  text += "\nhint: rerun with `--no-venv` to skip the venv hop\n";
  util::end_process_with_message(1, text);
}

}  // namespace

std::optional<fs::path> venv_hop_target(const Cli& cli) {
  const auto dir = hop_dir(cli.command);
  if (!dir || cli.no_venv || std::getenv(kReexecVariable) != nullptr) return std::nullopt;
  fs::path project_dir;
  // The outer optional says whether the command hops at all, the inner one whether a directory was
  // given.
  if (*dir) {
    project_dir = **dir;
  } else {
    std::error_code ec;
    project_dir = fs::current_path(ec);
    if (ec) return std::nullopt;
  }
  fs::path candidate = project_dir / ".venv" / "bin" / "kavo";
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  if (is_running_program(candidate)) return std::nullopt;
  return candidate;
}

void reexec_into_venv(const fs::path& program, std::span<const std::string> args) {
  const std::string& path = program.native();
  std::vector<std::string> owned_env;
  owned_env.push_back(std::string(kReexecVariable) + "=" + path);
  bool nul = holds_nul(path);
  for (const std::string& arg : args) nul = nul || holds_nul(arg);
  // execve takes C strings, which end at their first NUL, so such an argument would arrive cut
  // short.
  if (nul) fail(program, "an argument holds a NUL byte");

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  // An inherited entry is left out so that the variable appears once, with the new value; 17 is
  // the length of the name with its "=".
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "KAVO_VENV_REEXEC=", 17) != 0) envp.push_back(*entry);
  }
  envp.push_back(owned_env.front().data());
  envp.push_back(nullptr);

  // Output still buffered here would be lost once execve replaces the process's memory.
  util::flush_process_output();
  ::execve(path.c_str(), argv.data(), envp.data());
  // execve returns only when it fails, so errno holds its reason here.
  fail(program, std::generic_category().message(errno));
}

}  // namespace kavo::cli
