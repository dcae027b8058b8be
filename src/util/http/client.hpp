// The one HTTP(S) client of the system, over libcurl. A client holds its settings
// (connect and total time-outs) and a connection cache shared by all of its
// requests; it is safe to use from many threads at once. Transfers block, so the
// asynchronous `send` runs them on the blocking pool.
//
// What it always does: TLS peers are verified, redirects are never followed (a 3xx
// comes back as it is), no Content-Type is sent but the request's own, only http
// and https URLs are accepted, proxies come from the
// environment as libcurl reads them, and header values are checked before any
// byte is sent (libcurl would turn a value holding CR/LF into two headers).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kavo::util {

struct HttpClientOptions {
  // Absent means libcurl's default (no total limit; its own connect limit).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  // A reply body longer than this is not kept: the transfer stops and the body is
  // reported unreadable, so a hostile endpoint cannot exhaust memory.
  std::size_t max_body_bytes = std::size_t{256} << 20;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  // The whole body, or why it could not be read in full (the connection closed
  // mid-body, or the body was too long). The status line and headers did arrive.
  std::expected<std::string, std::string> body;
  // The headers of the final reply, in arrival order, values trimmed of blanks.
  std::vector<HttpHeader> headers = {};

  // The value of the first header named `name` (any case), if any.
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

class HttpError {
 public:
  enum class Kind {
    InvalidRequest,  // nothing was sent: bad URL, method or header
    Transport,       // connecting, sending or receiving failed, or the time limit passed
    Cancelled,       // the caller abandoned the transfer
  };

  HttpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// Null when the header can be sent; otherwise why not. A value may hold any byte
// from 32 up (but not 127) and the tab; a name must be a non-empty HTTP token.
[[nodiscard]] std::optional<std::string> check_header(const HttpHeader& header);

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, HttpError> create(
      HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Runs the transfer on the calling thread. When `cancel` becomes true the transfer
  // stops soon after with `Cancelled`.
  [[nodiscard]] std::expected<HttpResponse, HttpError> perform(
      const HttpRequest& request, const std::atomic<bool>* cancel = nullptr) const;

  // Runs the transfer on the blocking pool and resumes the caller with its result.
  // Nothing happens before the first await; destroying the awaiting coroutine or
  // cancelling it abandons the transfer.
  [[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(
      HttpRequest request) const;

 private:
  struct Shared;
  HttpClient(HttpClientOptions options, std::unique_ptr<Shared> shared);

  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace kavo::util
