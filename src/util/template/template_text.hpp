// Text helpers of the template filters: code points, ASCII case, HTML escaping
// and percent-encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::util::template_impl {

// The text split into code points (an ill-formed byte is one item).
std::vector<std::string_view> code_points(std::string_view text);

std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

// & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string html_escape(std::string_view text);
// The size of html_escape's result, without making it.
std::size_t html_escaped_size(std::string_view text);

// Every byte but A-Z a-z 0-9 - . _ ~ as upper-case %XX.
std::string percent_encode(std::string_view text);
// The size of percent_encode's result, without making it.
std::size_t percent_encoded_size(std::string_view text);

}  // namespace kavo::util::template_impl
