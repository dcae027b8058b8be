/*
 * Wraps util::AsyncPipe in the ByteWriter and ByteReader interfaces, so the transport can work
 * over pipe descriptors while seeing only the two factory functions.
 */
#include "plugin/pipe_streams.hpp"

#include "util/process/async_pipe.hpp"

namespace kavo::plugin {
namespace {

class PipeWriter final : public ByteWriter {
 public:
  PipeWriter(asio::any_io_executor executor, util::UniqueFd fd) : pipe_(executor, std::move(fd)) {}

  asio::awaitable<std::expected<void, std::error_code>> write_all(std::string_view data) override {
    return pipe_.write_all(data);
  }
  void close() override { pipe_.close(); }

 private:
  util::AsyncPipe pipe_;
};

// Adds no close of its own, unlike the writer: the pipe lives exactly as long as this object.
class PipeReader final : public ByteReader {
 public:
  PipeReader(asio::any_io_executor executor, util::UniqueFd fd) : pipe_(executor, std::move(fd)) {}

  // The pipe's result passes through unchanged; the transport's read loop takes a count of 0 as
  // the end of the stream.
  asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(
      std::span<char> buffer) override {
    return pipe_.read_some(buffer);
  }

 private:
  util::AsyncPipe pipe_;
};

}  // namespace

std::unique_ptr<ByteWriter> pipe_writer(asio::any_io_executor executor, util::UniqueFd fd) {
  return std::make_unique<PipeWriter>(executor, std::move(fd));
}

std::unique_ptr<ByteReader> pipe_reader(asio::any_io_executor executor, util::UniqueFd fd) {
  return std::make_unique<PipeReader>(executor, std::move(fd));
}

}  // namespace kavo::plugin
