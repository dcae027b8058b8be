/*
 * Turns one tool call into one HTTP request and the reply into a success or failure outcome. The
 * arguments are flattened once into a map of texts, from which re-encoded copies are made for the
 * URL and the body before the templates are rendered. The rendered URL is kept in the request
 * after sending, because the error texts of a failed send or body read are redacted against it.
 */
#include "engine/tools/http_tool.hpp"

#include "engine/tools/args_template.hpp"
#include "util/http/client.hpp"
#include "util/http/status.hpp"
#include "util/http/url_redact.hpp"
#include "util/json/writer.hpp"
#include "util/text/cut.hpp"
#include "util/text/utf8.hpp"

namespace kavo::engine::tools {
namespace {

const char* method_word(config::HttpMethod method) {
  switch (method) {
    case config::HttpMethod::GET:
      return "GET";
    case config::HttpMethod::POST:
      return "POST";
    case config::HttpMethod::PUT:
      return "PUT";
    case config::HttpMethod::PATCH:
      return "PATCH";
    case config::HttpMethod::DELETE:
      return "DELETE";
  }
  return "GET";
}

// The argument map with each text replaced by `encode(text)`.
template <typename Encode>
ArgTextMap encoded(const ArgTextMap& args, Encode encode) {
  ArgTextMap out;
  for (const auto& [name, text] : args) out.emplace(name, encode(text));
  return out;
}

// The text as it stands inside a JSON string: escaped, without the quotes.
std::string json_string_inner(const std::string& text) {
  // The template supplies its own quotes, so the outer pair is cut off: a"b is written as "a\"b",
  // six characters, and the four in the middle, a\"b, remain.
  std::string quoted;
  util::append_json_string(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

// Reserved characters become plain data, so an argument cannot start a new path segment or query
// field: a/b c gives a%2Fb%20c. A multi-byte UTF-8 character is encoded byte by byte, é as %C3%A9.
std::string percent_encode_argument(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The byte must be unsigned: where char is signed, 0xC3 would be negative and the shift below
  // would index before the start of kHex.
  for (unsigned char byte : text) {
    bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                (byte >= '0' && byte <= '9');
    if (keep) {
      out += static_cast<char>(byte);
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// The parameters are taken by value so that they live in the coroutine frame; references to a
// caller's temporaries could dangle once send suspends.
boost::asio::awaitable<ToolOutcome> execute_declarative_http(config::HttpImplementation http,
                                                             std::string arguments,
                                                             HttpToolLimits limits) {
  const ArgTextMap args = args_to_text_map(arguments);

  util::HttpRequest request;
  request.method = method_word(http.method);
  request.url = render_args_template(http.url, encoded(args, percent_encode_argument));
  for (const auto& [name, value] : http.headers) {
    request.headers.push_back({name, render_args_template(value, args)});
  }
  if (http.body_template) {
    request.body = render_args_template(*http.body_template, encoded(args, json_string_inner));
  }

  util::HttpClientOptions options;
  options.connect_timeout = limits.connect_timeout;
  options.total_timeout = limits.total_timeout;
  options.max_body_bytes = limits.max_body_bytes;
  auto client = util::HttpClient::create(options);
  if (!client) {
    co_return ToolOutcome::failure("HTTP request failed: " + client.error().message());
  }
  auto response = co_await (*client)->send(request);
  if (!response) {
    co_return ToolOutcome::failure(
        "HTTP request failed: " + util::redact_url_in(response.error().message(), request.url));
  }
  // Checked before the status, so a reply whose body could not be read fails with this text even
  // when its status was 200.
  if (!response->body) {
    co_return ToolOutcome::failure("failed to read response body: " +
                                   util::redact_url_in(response->body.error(), request.url));
  }
  const std::string body = util::sanitize_utf8(*response->body);
  if (response->status >= 200 && response->status <= 299) {
    co_return ToolOutcome::success(util::cut_with_note(body, kHttpBodyLimit));
  }
  co_return ToolOutcome::failure("HTTP " + util::http_status_text(response->status) + ": " +
                                 util::cut_with_note(body, kHttpFailureBodyLimit));
}

}  // namespace kavo::engine::tools
