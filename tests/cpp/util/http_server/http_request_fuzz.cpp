// libFuzzer target over the bytes a client sends the shared HTTP server: one
// connection per input, its sending side closed after the input. Whatever
// the bytes, the server must answer with whole HTTP responses (or close
// without one) and then close the connection, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/raw_client.hpp"
#include "util/async/runtime.hpp"
#include "util/http_server/http_server.hpp"

namespace {

using namespace kavo;

struct Served {
  util::MultiThreadRuntime runtime{2};
  std::shared_ptr<util::HttpServer> server;
  std::uint16_t port = 0;

  Served() {
    std::vector<util::HttpRoute> routes;
    routes.push_back({"POST", "/hook",
                      [](util::HttpServerRequest request)
                          -> boost::asio::awaitable<util::HttpServerResponse> {
                        co_return util::HttpServerResponse{200, {}, request.body};
                      }});
    util::HttpServerOptions options;
    options.body_limit = 1024;
    options.header_limit = 1024;
    options.request_time_limit = std::chrono::milliseconds(2000);
    auto bound = util::HttpServer::bind(runtime.executor(),
                                        *util::parse_socket_address("127.0.0.1:0"),
                                        std::move(routes), options);
    if (!bound) std::abort();
    server = *bound;
    port = server->local_address().port;
    (void)util::spawn(runtime.executor(), server->serve());
  }
};

// Each response opens with a status line; the bytes between are its headers
// and body, which this check leaves to the server's own tests.
bool whole_responses(const std::string& got) {
  if (got.empty()) return true;
  // The status line carries the request's own version.
  if (!(got.starts_with("HTTP/1.1 ") || got.starts_with("HTTP/1.0 ")) || got.size() < 12)
    return false;
  for (int i = 9; i < 12; ++i)
    if (got[i] < '0' || got[i] > '9') return false;
  return got.find("\r\n\r\n") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never destroyed: the server's threads are still running at exit.
  static Served& served = *new Served;
  testing::RawConnection connection(served.port);
  if (!connection.connected()) std::abort();
  connection.send(std::string(reinterpret_cast<const char*>(data), size));
  connection.close_send();
  if (!whole_responses(connection.receive_all())) std::abort();
  return 0;
}
