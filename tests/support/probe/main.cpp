#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <vector>

#include "probe.hpp"

namespace kavo::probe {
namespace {

struct Entry {
  std::string usage;
  Command command;
};

std::map<std::string, Entry, std::less<>>& commands() {
  static std::map<std::string, Entry, std::less<>> table;
  return table;
}

}  // namespace

Registration::Registration(std::string_view name, std::string_view usage, Command command) {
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

std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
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
