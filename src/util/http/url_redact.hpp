// URLs shown in messages: without user info (credentials) and without query
// or fragment (keys and tokens often travel there).
#pragma once

#include <string>
#include <string_view>

namespace kavo::util {

// "https://user:secret@host/path?key=1#top" becomes "https://host/path". A
// text that is not an absolute URL loses only its query and fragment.
[[nodiscard]] std::string redact_url(std::string_view url);

// `text` with every occurrence of `url` replaced by its redacted form.
[[nodiscard]] std::string redact_url_in(std::string_view text, std::string_view url);

}  // namespace kavo::util
