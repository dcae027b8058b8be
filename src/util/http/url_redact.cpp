#include "util/http/url_redact.hpp"

namespace kavo::util {

std::string redact_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t authority = scheme_end + 3;
  std::size_t authority_end = url.find('/', authority);
  std::string_view host_part =
      url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                    : authority_end - authority);
  std::size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string redacted(url.substr(0, authority));
  redacted += host_part.substr(at + 1);
  if (authority_end != std::string_view::npos) redacted += url.substr(authority_end);
  return redacted;
}

std::string redact_url_in(std::string_view text, std::string_view url) {
  if (url.empty()) return std::string(text);
  const std::string redacted = redact_url(url);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(url); at != std::string_view::npos; at = text.find(url, from)) {
    out += text.substr(from, at - from);
    out += redacted;
    from = at + url.size();
  }
  out += text.substr(from);
  return out;
}

}  // namespace kavo::util
