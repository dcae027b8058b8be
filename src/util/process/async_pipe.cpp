/*
 * Wraps a descriptor in a Boost.Asio stream so coroutines can read and write it without blocking
 * the thread. Reads go through Asio, while writes call write(2) directly under a SIGPIPE guard and
 * wait on Asio only when the pipe is full. Both paths report failures as std::error_code and check
 * is_open() first, which is also false for a moved-from object.
 */
#include "util/process/async_pipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <ctime>

namespace kavo::util {
namespace {

std::error_code errno_code(int error) {
  return {error, std::system_category()};
}

// Asio's eof belongs to another category, so read_some must handle it first; here its number would
// be passed off as an errno.
std::error_code to_std(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) {
    return std::make_error_code(std::errc::operation_canceled);
  }
  return {error.value(), std::system_category()};
}

// write(2) with SIGPIPE blocked for this thread; a SIGPIPE the write raised
// is taken back out of the pending set, so only EPIPE remains.
ssize_t write_quietly(int fd, const char* data, std::size_t size, int& error) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE that was already pending must survive; standard signals do not queue, so it could
  // not be told from one raised here.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t written = ::write(fd, data, size);
  // Saved at once, since the signal calls below may overwrite errno.
  error = written < 0 ? errno : 0;
  if (error == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    ::sigtimedwait(&pipe_only, nullptr, &no_wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

}  // namespace

struct AsyncPipe::Impl {
  boost::asio::posix::stream_descriptor descriptor;
};

AsyncPipe::AsyncPipe(boost::asio::any_io_executor executor, UniqueFd fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  // write_all calls write(2) itself, so without O_NONBLOCK a full pipe would block the whole
  // thread instead of giving EAGAIN.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  impl_ = std::make_unique<Impl>(Impl{boost::asio::posix::stream_descriptor(executor)});
  if (fd.valid()) impl_->descriptor.assign(fd.release());
}

AsyncPipe::~AsyncPipe() = default;
AsyncPipe::AsyncPipe(AsyncPipe&&) noexcept = default;
AsyncPipe& AsyncPipe::operator=(AsyncPipe&&) noexcept = default;

boost::asio::awaitable<std::expected<std::size_t, std::error_code>> AsyncPipe::read_some(
    std::span<char> buffer) {
  if (!is_open()) co_return std::unexpected(errno_code(EBADF));
  auto [error, count] =
      co_await impl_->descriptor.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error == boost::asio::error::eof) co_return std::size_t{0};
  if (error) co_return std::unexpected(to_std(error));
  co_return count;
}

boost::asio::awaitable<std::expected<void, std::error_code>> AsyncPipe::write_all(
    std::string_view data) {
  // A partial write drops only what was accepted: of 100 bytes with 60 taken, the last 40 go round
  // again. Empty data succeeds even on a closed pipe.
  while (!data.empty()) {
    if (!is_open()) co_return std::unexpected(errno_code(EBADF));
    int error = 0;
    ssize_t written =
        write_quietly(impl_->descriptor.native_handle(), data.data(), data.size(), error);
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    // Retrying a zero-byte write could spin forever.
    if (written == 0) co_return std::unexpected(errno_code(EIO));
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) co_return std::unexpected(errno_code(error));
    // Readiness is only a hint, so the loop tries the write again and may come back here.
    auto [waited] =
        co_await impl_->descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited) co_return std::unexpected(to_std(waited));
  }
  co_return std::expected<void, std::error_code>{};
}

void AsyncPipe::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->descriptor.close(ignored);
}

bool AsyncPipe::is_open() const {
  return impl_ && impl_->descriptor.is_open();
}

}  // namespace kavo::util
