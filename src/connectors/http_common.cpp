#include "connectors/http_common.hpp"

#include <curl/curl.h>

#include <memory>

#include "util/http/status.hpp"
#include "util/text/cut.hpp"

namespace kavo::connectors {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  bool has_user = false;  // user information before the host ("user:password@")
};

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Scheme, host and effective port of an http or https URL.
std::optional<UrlParts> parse_web_url(std::string_view text) {
  struct Free {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  std::unique_ptr<CURLU, Free> url(curl_url());
  if (!url) return std::nullopt;
  const std::string owned(text);
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || value == nullptr)
      return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return std::nullopt;
  UrlParts parts{lower(*scheme), lower(*host), *port, part(CURLUPART_USER, 0).has_value()};
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  return parts;
}

// What the template's literal text (before its first tag) fixes: the
// "scheme://authority" it begins with, and the literal itself. The authority
// is fixed when "/", "?" or "#" follows it, or when the first tag follows a
// whole host or port: a tag may then only add a path.
struct FixedPrefix {
  std::string authority;  // with a "/" appended, so it parses as a URL
  std::string_view literal;
  bool tag_follows_authority = false;
};

// Whether an authority cut off by a tag has its host (and port) whole. One
// that ends in ".", "-" or "@" is still being written (a host built from a
// value), and one that ends in ":" may be a port or a password to come.
bool names_whole_host(std::string_view authority) {
  if (authority.empty()) return false;
  const char last = authority.back();
  return last != '.' && last != '-' && last != '@' && last != ':' && last != '[';
}

std::optional<FixedPrefix> fixed_prefix(std::string_view url_template) {
  std::size_t tag = url_template.size();
  for (std::string_view open : {"{{", "{%", "{#"})
    tag = std::min(
        tag, url_template.find(open) == std::string_view::npos ? tag : url_template.find(open));
  const std::string_view literal = url_template.substr(0, tag);
  const std::size_t separator = literal.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  for (std::size_t i = 0; i < separator; ++i) {
    const auto c = static_cast<unsigned char>(literal[i]);
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  const std::size_t end = literal.find_first_of("/?#", separator + 3);
  if (end == separator + 3) return std::nullopt;
  if (end != std::string_view::npos)
    return FixedPrefix{std::string(literal.substr(0, end)) + "/", literal};
  if (tag == url_template.size() || !names_whole_host(literal.substr(separator + 3)))
    return std::nullopt;
  return FixedPrefix{std::string(literal) + "/", literal, true};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path as a server may read it: every %XX escape decoded once.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// True when a ".." segment of `path` (decoded; a slash or a backslash ends a
// segment) ends
// beyond its first `fixed` bytes: a filled value that climbs out of the path
// the template wrote. Servers decode escapes and treat a backslash as a
// separator often enough that both count.
bool climbs_out(std::string_view path, std::size_t fixed) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    if (path.substr(start, i - start) == ".." && i > fixed) return true;
    start = i + 1;
  }
  return false;
}

// The path of a "scheme://authority..." text as written: from the end of the
// authority up to the first "?" or "#".
std::string_view raw_path(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return {};
  const std::size_t start = std::min(url.find_first_of("/?#", separator + 3), url.size());
  const std::string_view rest = url.substr(start);
  return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace

std::expected<std::string, std::string> parse_http_method(std::string_view configured) {
  std::string method;
  for (unsigned char c : configured) {
    if (!is_tchar(c))
      return std::unexpected("invalid HTTP method '" + std::string(configured) + "'");
    method.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  if (method.empty()) return std::unexpected("invalid HTTP method ''");
  return method;
}

std::string http_failure_text(std::uint16_t status, std::string_view body) {
  return "HTTP " + util::http_status_text(status) + ": " + util::cut_with_note(body, 2000);
}

std::optional<std::string> rendered_url_fault(std::string_view url_template,
                                              std::string_view rendered) {
  auto target = parse_web_url(rendered);
  if (!target) return "url: rendered URL is not an http or https URL";
  auto fixed = fixed_prefix(url_template);
  if (!fixed) return std::nullopt;
  auto intended = parse_web_url(fixed->authority);
  if (!intended) return std::nullopt;
  if (intended->scheme != target->scheme || intended->host != target->host ||
      intended->port != target->port)
    return "url: rendered URL changes the target host";
  if (target->has_user && !intended->has_user)
    return "url: rendered URL adds user information to the target";
  // A value filled in right after the host or port begins the path.
  if (fixed->tag_follows_authority && rendered.starts_with(fixed->literal)) {
    const std::string_view added = rendered.substr(fixed->literal.size());
    if (!added.empty() && added.front() != '/')
      return "url: rendered URL must go on with '/' after the template's host";
  }
  // What the filled values add to the path must not climb above the path the
  // template wrote.
  const std::string written = percent_decoded(raw_path(fixed->literal));
  const std::string sent = percent_decoded(raw_path(rendered));
  if (!sent.starts_with(written) || climbs_out(sent, written.size()))
    return "url: rendered URL leaves the target path";
  return std::nullopt;
}

}  // namespace kavo::connectors
