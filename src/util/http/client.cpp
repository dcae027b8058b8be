#include "util/http/client.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <mutex>

namespace kavo::util {
namespace {

// libcurl's global set-up is not safe to run twice at once; every client calls
// this first, and only the first call does the work.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_byte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!is_token_byte(c)) return false;
  return true;
}

bool is_forbidden_value_byte(unsigned char c) {
  return (c < 32 && c != '\t') || c == 127;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

// State of one transfer, seen by libcurl's callbacks.
struct Transfer {
  std::string body;
  std::size_t max_body_bytes = 0;
  bool body_too_long = false;
  // Set once the blank line that ends a final (non-1xx) header block arrived.
  bool headers_complete = false;
  long header_status = 0;
  std::vector<HttpHeader> headers;
  const std::atomic<bool>* cancel = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->body.size() + bytes > transfer->max_body_bytes) {
    transfer->body_too_long = true;
    return 0;  // makes libcurl stop with a write error
  }
  // No exception may unwind through libcurl's C frames.
  try {
    transfer->body.append(data, bytes);
  } catch (...) {
    transfer->body_too_long = true;
    return 0;
  }
  return bytes;
}

long status_of_line(std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  if (!line.starts_with("HTTP/")) return 0;
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (const long status = status_of_line(line); status != 0) {
    transfer->header_status = status;
    transfer->headers_complete = false;
    transfer->headers.clear();
  } else if (line == "\r\n" || line == "\n") {
    // An interim 1xx block is followed by the real one.
    transfer->headers_complete = transfer->header_status >= 200;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    auto trim = [](std::string_view text) {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                               text.back() == '\n'))
        text.remove_suffix(1);
      return text;
    };
    // No exception may unwind through libcurl's C frames.
    try {
      transfer->headers.push_back(
          {std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    } catch (...) {
      return 0;
    }
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const Transfer*>(user);
  return transfer->cancel != nullptr && transfer->cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& entry : headers) {
    if (entry.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i)
      same = std::tolower(static_cast<unsigned char>(entry.name[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &entry.value;
  }
  return nullptr;
}

std::optional<std::string> check_header(const HttpHeader& header) {
  if (!is_token(header.name)) return "invalid header name";
  for (unsigned char c : header.value)
    if (is_forbidden_value_byte(c)) return "invalid value for header `" + header.name + "`";
  return std::nullopt;
}

// The DNS and TLS-session caches live in a share object that every transfer of the
// client uses. Connections are kept per easy handle instead (libcurl's shared
// connection cache is not safe across threads): finished handles wait in `idle`
// with their open connections for the next request.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_lock;
  std::vector<CURL*> idle;
  static constexpr std::size_t max_idle = 16;

  ~Shared() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  CURL* acquire() {
    {
      std::lock_guard guard(idle_lock);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* easy) {
    curl_easy_reset(easy);  // keeps the handle's live connections
    {
      std::lock_guard guard(idle_lock);
      if (idle.size() < max_idle) {
        idle.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }
};

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(
    HttpClientOptions options) {
  init_curl_once();
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr)
    return std::unexpected(
        HttpError(HttpError::Kind::InvalidRequest, "cannot create the HTTP client"));
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  const auto negative = [](const std::optional<std::chrono::milliseconds>& limit) {
    return limit && limit->count() < 0;
  };
  if (negative(options.connect_timeout) || negative(options.total_timeout))
    return std::unexpected(HttpError(HttpError::Kind::InvalidRequest, "negative time-out"));
  return std::shared_ptr<HttpClient>(new HttpClient(options, std::move(shared)));
}

HttpClient::HttpClient(HttpClientOptions options, std::unique_ptr<Shared> shared)
    : options_(options), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

namespace {

HttpError invalid(std::string text) {
  return HttpError(HttpError::Kind::InvalidRequest, std::move(text));
}

std::optional<HttpError> check_request(const HttpRequest& request) {
  if (!is_token(request.method)) return invalid("invalid HTTP method");
  if (request.url.find_first_of(std::string_view("\0\r\n ", 4)) != std::string::npos)
    return invalid("invalid URL");
  for (const auto& header : request.headers)
    if (auto fault = check_header(header)) return invalid(*fault);
  return std::nullopt;
}

bool has_header(const HttpRequest& request, std::string_view lower_name) {
  for (const auto& header : request.headers) {
    if (header.name.size() != lower_name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < lower_name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(header.name[i])) == lower_name[i];
    if (same) return true;
  }
  return false;
}

// "Name: value", or "Name;" for an empty value ("Name:" would tell libcurl to drop it).
std::string header_line(const HttpHeader& header) {
  if (header.value.empty()) return header.name + ";";
  return header.name + ": " + header.value;
}

}  // namespace

std::expected<HttpResponse, HttpError> HttpClient::perform(const HttpRequest& request,
                                                           const std::atomic<bool>* cancel) const {
  if (auto fault = check_request(request)) return std::unexpected(*fault);

  CurlSlist headers;
  for (const auto& header : request.headers)
    if (!headers.append(header_line(header))) return std::unexpected(invalid("out of memory"));
  // Without this libcurl asks for "100 Continue" before larger bodies and waits.
  if (!headers.append("Expect:")) return std::unexpected(invalid("out of memory"));
  // libcurl labels every body it posts as a form unless told otherwise; a
  // request says what its body is itself, or says nothing.
  if (!has_header(request, "content-type") && !headers.append("Content-Type:"))
    return std::unexpected(invalid("out of memory"));

  CURL* easy = shared_->acquire();
  if (easy == nullptr) return std::unexpected(invalid("cannot create an HTTP transfer"));
  struct Release {
    Shared* shared;
    CURL* easy;
    ~Release() { shared->release(easy); }
  } release{shared_.get(), easy};

  Transfer transfer;
  transfer.max_body_bytes = options_.max_body_bytes;
  transfer.cancel = cancel;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's answer to CONNECT is no reply of the peer: its status must not be
  // taken for the peer's when the tunnel or what runs through it fails.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  if (options_.connect_timeout)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(options_.connect_timeout->count(), 1)));
  if (options_.total_timeout)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(options_.total_timeout->count(), 1)));

  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);  // else libcurl waits for a body that never comes
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = curl_easy_perform(easy);
  // The error buffer points into this frame; the handle outlives it in the pool.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);

  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{static_cast<std::uint16_t>(status), std::move(transfer.body),
                        std::move(transfer.headers)};
  }
  if (code == CURLE_ABORTED_BY_CALLBACK)
    return std::unexpected(HttpError(HttpError::Kind::Cancelled, "request cancelled"));
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
    return std::unexpected(invalid(detail));
  // A reply whose head arrived but whose body broke off still has a status;
  // running out of time is a transport failure whatever arrived.
  if (transfer.headers_complete && code != CURLE_OPERATION_TIMEDOUT) {
    std::string why =
        transfer.body_too_long
            ? "reply body exceeds " + std::to_string(options_.max_body_bytes) + " bytes"
            : "error reading the reply body: " + detail;
    return HttpResponse{static_cast<std::uint16_t>(transfer.header_status),
                        std::unexpected(std::move(why)), std::move(transfer.headers)};
  }
  return std::unexpected(HttpError(HttpError::Kind::Transport, detail));
}

}  // namespace kavo::util
