// TEMPORARY: runs the transfer inline until the blocking pool lands.
#include <boost/asio/this_coro.hpp>

#include "util/http_client.hpp"

namespace kavo::util {

boost::asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  co_return perform(request);
}

}  // namespace kavo::util
