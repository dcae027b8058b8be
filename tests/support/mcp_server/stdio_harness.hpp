// serve_stdio in-process over two pipes, on a multi-thread runtime of its own:
// the test (or benchmark) writes request lines and reads the server's lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mcp_server/serve_stdio.hpp"
#include "util/async/runtime.hpp"
#include "util/io/stdout_writer.hpp"
#include "util/process/unique_fd.hpp"

namespace kavo::mcp_server::testing {

struct HarnessOptions {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  McpToolExtensionPtr extension;
  PipelineRunner run_pipeline;
};

class StdioHarness {
 public:
  // `runtime` may be built on executor() of a harness made with `workers`
  // threads; pass it to start().
  explicit StdioHarness(std::size_t workers = 4) : async_(workers) {}

  ~StdioHarness() {
    close_input();
    if (server_.joinable()) server_.join();
  }

  util::MultiThreadRuntime& async() { return async_; }

  void start(std::shared_ptr<const runtime::Runtime> runtime, HarnessOptions options = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    server_in_.reset(in[0]);
    to_server_.reset(in[1]);
    from_server_.reset(out[0]);
    auto channel = make_outbound_channel();
    link_ = std::make_shared<ClientLink>(std::move(channel.sender));
    ServeStdioArgs args;
    args.input_fd = server_in_.get();
    args.include = std::move(options.include);
    args.exclude = std::move(options.exclude);
    args.runtime = std::move(runtime);
    args.output = util::UniqueFd(out[1]);
    args.link = link_;
    args.receiver.emplace(std::move(channel.receiver));
    args.extension = std::move(options.extension);
    args.run_pipeline = std::move(options.run_pipeline);
    server_ = std::thread([this, args = std::move(args)]() mutable {
      result_ = async_.block_on(serve_stdio(std::move(args)));
    });
  }

  const std::shared_ptr<ClientLink>& link() const { return link_; }

  void write(std::string_view bytes) {
    if (util::write_all(to_server_.get(), bytes)) throw std::runtime_error("write failed");
  }
  void write_line(std::string_view line) { write(std::string(line) + "\n"); }

  void close_input() { to_server_.reset(); }

  // The next line the server wrote (without its line feed), or none when
  // nothing complete came within `timeout` or the output ended.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_server_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char block[65536];
      const ssize_t n = ::read(from_server_.get(), block, sizeof block);
      if (n <= 0) return std::nullopt;
      buffer_.append(block, static_cast<std::size_t>(n));
    }
  }

  // Waits for serve_stdio to return (close the input first).
  std::expected<void, std::string> finish() {
    close_input();
    if (server_.joinable()) server_.join();
    return result_;
  }

 private:
  util::MultiThreadRuntime async_;
  util::UniqueFd server_in_, to_server_, from_server_;
  std::shared_ptr<ClientLink> link_;
  std::thread server_;
  std::expected<void, std::string> result_;
  std::string buffer_;
};

}  // namespace kavo::mcp_server::testing
