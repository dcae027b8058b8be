// The two byte streams a JSON-RPC transport runs over. Any asynchronous stream
// serves; for a child process they are the two ends of its standard pipes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

namespace kavo::plugin {

namespace asio = boost::asio;

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data` (nothing is buffered, so the bytes are flushed when this
  // returns). A write that accepts no byte at all is a failure.
  virtual asio::awaitable<std::expected<void, std::error_code>> write_all(
      std::string_view data) = 0;
  // Closes the stream; the peer reads the end of its input.
  virtual void close() = 0;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // At least one byte (waiting for it), or 0 at the end of the stream.
  virtual asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
      std::span<char> buffer) = 0;
};

}  // namespace kavo::plugin
