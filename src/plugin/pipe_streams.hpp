// The transport's byte streams over pipe descriptors (a child's standard input
// and output).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "plugin/byte_stream.hpp"
#include "util/process/unique_fd.hpp"

namespace kavo::plugin {

[[nodiscard]] std::unique_ptr<ByteWriter> pipe_writer(asio::any_io_executor executor,
                                                      util::UniqueFd fd);
[[nodiscard]] std::unique_ptr<ByteReader> pipe_reader(asio::any_io_executor executor,
                                                      util::UniqueFd fd);

}  // namespace kavo::plugin
