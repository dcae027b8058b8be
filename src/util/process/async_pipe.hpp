// One end of a pipe to or from a child, read and written without blocking the
// thread. Writing to a pipe whose reader has gone yields EPIPE and never
// raises SIGPIPE in this process, whatever its signal settings are.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "util/process/unique_fd.hpp"

namespace kavo::util {

class AsyncPipe {
 public:
  // Takes the descriptor and makes it non-blocking.
  AsyncPipe(boost::asio::any_io_executor executor, UniqueFd fd);
  ~AsyncPipe();
  AsyncPipe(AsyncPipe&&) noexcept;
  AsyncPipe& operator=(AsyncPipe&&) noexcept;

  // Reads what is there (at least one byte, waiting for it); 0 at the end of
  // the stream. A cancelled read yields operation_aborted and has taken nothing.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
      std::span<char> buffer);

  // Writes all of `data`. A write that the pipe accepts no byte of is a failure.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::error_code>> write_all(
      std::string_view data);

  // Closes the descriptor; later reads and writes fail with EBADF.
  void close();
  bool is_open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::util
