// The awaitable side of the HTTP client: the transfer runs on the blocking pool.
#include <atomic>
#include <memory>

#include "util/async/blocking.hpp"
#include "util/http/client.hpp"

namespace kavo::util {
namespace {

// Raises the transfer's cancel flag when the awaiting coroutine goes away: when it
// is cancelled (it resumes with operation_aborted and unwinds), when its frame is
// destroyed without being resumed, and also after a normal finish (harmless then).
struct AbandonOnExit {
  std::shared_ptr<std::atomic<bool>> cancel;
  ~AbandonOnExit() { cancel->store(true, std::memory_order_relaxed); }
};

}  // namespace

boost::asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(
    HttpRequest request) const {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const AbandonOnExit abandon{cancel};
  // The job owns the client and the request: it may still be running after the
  // awaiting side is gone, until libcurl next checks the flag.
  std::shared_ptr<const HttpClient> self = shared_from_this();
  co_return co_await blocking([self = std::move(self), request = std::move(request), cancel] {
    return self->perform(request, cancel.get());
  });
}

}  // namespace kavo::util
