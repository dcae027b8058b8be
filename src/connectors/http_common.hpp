// What the HTTP output and the polling connector share: the method check, the
// text of a failed reply, and the check of a rendered URL against its template.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::connectors {

// The method upper-cased, when that is an HTTP token; otherwise
// "invalid HTTP method '{}'" with the method as configured.
[[nodiscard]] std::expected<std::string, std::string> parse_http_method(
    std::string_view configured);

// "HTTP 404 Not Found: {body}", the body cut at 2000 bytes with the usual note.
[[nodiscard]] std::string http_failure_text(std::uint16_t status, std::string_view body);

// Why a URL rendered from `url_template` must not be requested, or none. It must
// be an http or https URL; and when the template's text before its first tag
// names a whole authority (scheme, "://", host, optional port, then "/", "?",
// "#" or the tag itself), the rendered URL must keep its scheme, host and port,
// gain no user information, and what the filled values add to the path must
// hold no ".." segment (escaped or not). A tag right after the host or port
// must render text that starts with "/".
[[nodiscard]] std::optional<std::string> rendered_url_fault(std::string_view url_template,
                                                            std::string_view rendered);

}  // namespace kavo::connectors
