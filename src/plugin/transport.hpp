// JSON-RPC 2.0 over a pair of byte streams, one compact JSON object per line: the
// lower layer of the MCP client, one transport per server process.
//
// Requests wait for their reply under a deadline that starts with the request, so
// waiting for the writer and writing count against it: a peer that stops reading
// cannot hold a caller past its deadline. A frame that was cut short leaves the
// stream unusable, so the transport then closes its writer and every later write
// fails with Io.
//
// One reader task hands each reply to the request waiting for it, matched by id.
// Requests the peer sends are answered from a task of their own (ping with an
// empty result, anything else with "Method not found"), so the reader never waits
// for the writer; notifications from the peer are dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "plugin/byte_stream.hpp"
#include "plugin/transport_error.hpp"

namespace kavo::plugin {

class JsonRpcTransport {
 public:
  using Outcome = std::expected<nlohmann::json, TransportError>;

  // Longest inbound line kept; a longer one is read to its line feed and dropped.
  static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

  // Starts the reader task on `executor`. Ids start at 1.
  JsonRpcTransport(asio::any_io_executor executor, std::unique_ptr<ByteWriter> writer,
                   std::unique_ptr<ByteReader> reader);
  // Aborts the reader task and closes the writer.
  ~JsonRpcTransport();
  JsonRpcTransport(const JsonRpcTransport&) = delete;
  JsonRpcTransport& operator=(const JsonRpcTransport&) = delete;

  // Sends one request and yields the reply's result (null when it has none), or
  // Rpc for an error reply, Closed when the peer's output ends first, Timeout at
  // the deadline, Io when the frame could not be written.
  [[nodiscard]] asio::awaitable<Outcome> request(std::string method,
                                                 std::optional<nlohmann::json> params,
                                                 std::chrono::steady_clock::duration timeout);

  // Writes one notification; nothing is awaited but the write.
  [[nodiscard]] asio::awaitable<std::expected<void, TransportError>> notify(
      std::string method, std::optional<nlohmann::json> params);

  // Closes the writer (the peer reads the end of its input); later writes fail
  // with Io. The reader goes on until the peer's output ends. Never waits: a
  // write under way finishes (or fails) first, and the writer is closed then.
  void close_writer();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kavo::plugin
