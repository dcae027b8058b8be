/*
 * Runs one probe command per process: main looks up the first argument in a table of commands,
 * passes the remaining arguments to the handler and returns its status. Registration objects fill
 * that table, which must be done before main reads it. The handlers share the helpers defined
 * here. usage_error gives 2 and fail gives 1 after writing to standard error, so a handler can
 * return the call directly, and the two input helpers apply the config loader's file size limit.
 */
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <vector>

#include "config/loader.hpp"
#include "probe.hpp"
#include "util/file/read_bounded.hpp"

namespace kavo::probe {
namespace {

struct Entry {
  std::string usage;
  Command command;
};

std::map<std::string, Entry, std::less<>>& commands() {
  // Being local to the function, the table is built on first use, so registrations in other source
  // files can run during static initialisation in any order.
  static std::map<std::string, Entry, std::less<>> table;
  return table;
}

}  // namespace

Registration::Registration(std::string_view name, std::string_view usage, Command command) {
  // emplace keeps the existing entry when a name is registered twice, so the first registration
  // wins without a message.
  commands().emplace(std::string(name), Entry{std::string(usage), std::move(command)});
}

int usage_error(std::string_view usage) {
  std::cerr << "usage: kavo-probe " << usage << "\n";
  return 2;
}

int fail(std::string_view message) {
  std::cerr << message << "\n";
  return 1;
}

std::optional<std::string> read_stdin() {
  auto text = util::read_descriptor(STDIN_FILENO, config::LoadLimits{}.max_file_bytes);
  if (!text) {
    fail("standard input: " + text.error().message());
    return std::nullopt;
  }
  return std::move(*text);
}

std::expected<std::string, std::error_code> read_file(const std::string& path) {
  return util::read_regular_file(path, config::LoadLimits{}.max_file_bytes);
}

}  // namespace kavo::probe

int main(int argc, char** argv) {
  using namespace kavo::probe;
  // Writing to a peer that went away is an error the caller sees, never a signal
  // that ends the probe.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  if (argc < 2) {
    std::cerr << "usage: kavo-probe <command> [args...]\ncommands:\n";
    for (const auto& [name, entry] : commands()) std::cerr << "  " << entry.usage << "\n";
    return 2;
  }
  auto it = commands().find(std::string_view(argv[1]));
  if (it == commands().end()) return fail(std::string("unknown probe command: ") + argv[1]);
  std::vector<std::string> args(argv + 2, argv + argc);
  int status = it->second.command(args);
  std::cout.flush();
  return status;
}
