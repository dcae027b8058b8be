#include "util/http_server/bind_retry.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kavo::util {

std::string bind_reason(const std::string& error, const std::string& shown) {
  const std::string prefix = "failed to bind " + shown + ": ";
  return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

bool address_in_use(const std::string& reason) {
  return reason == std::system_category().message(EADDRINUSE);
}

boost::asio::awaitable<std::shared_ptr<HttpServer>> bind_when_free(BindWait wait) {
  while (co_await wait.pause(kBindRetry)) {
    auto server = wait.bind();
    if (server) {
      std::fprintf(stderr, "kavo: %s listens on %s now\n", wait.label.c_str(), wait.shown.c_str());
      std::fflush(stderr);
      co_return std::move(*server);
    }
    const std::string reason = bind_reason(server.error(), wait.shown);
    if (address_in_use(reason)) continue;
    std::fprintf(stderr, "kavo: %s stopped trying: %s\n", wait.label.c_str(),
                 wait.failure(reason).c_str());
    std::fflush(stderr);
    co_return nullptr;
  }
  co_return nullptr;
}

std::string waiting_notice(const std::string& failure) {
  return "waits for its address: " + failure + "; tries again every " +
         std::to_string(kBindRetry.count()) + " s";
}

}  // namespace kavo::util
