/*
 * Composes the start-up text of `kavo serve` as plain strings and prints nothing itself. The
 * caller passes the backend through banner_store_text, which masks a URL, and hands the result to
 * serve_banner as the store line.
 */
#include "cli/serve_banner.hpp"

#include "util/text/escape_controls.hpp"

namespace kavo::cli {

std::string mask_store_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::string_view authority = rest.substr(0, rest.find('/'));
  // With `user:a@b@db/kavo` after the scheme, the last "@" is at 8 and the first colon at 4, so
  // the result keeps `user`, puts `:***@` and goes on with `db/kavo`.
  const auto at = authority.rfind('@');
  std::string text(scheme);
  text += "://";
  if (at == std::string_view::npos) return text += rest;
  const std::string_view user_info = authority.substr(0, at);
  const auto colon = user_info.find(':');
  // User information without a colon holds a user name alone, so it stays visible.
  if (colon == std::string_view::npos) return text += rest;
  text += user_info.substr(0, colon);
  text += ":***@";
  text += rest.substr(at + 1);
  return text;
}

std::string banner_store_text(const events::store::StoreBackend& backend) {
  if (const auto* sqlite = backend.sqlite()) return sqlite->path.string();
  return mask_store_url(backend.postgres()->url);
}

std::string serve_banner(const std::vector<std::string>& served, bool all,
                         const std::string& store_text, std::uint64_t poll_interval_ms,
                         bool context_set) {
  std::string names;
  for (const auto& name : served) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  std::string text = "kavo serve: listening for PipelineRequested events targeting ";
  if (all) text += "any pipeline (--all): ";
  text += names;
  text += "\n  store: ";
  // Control characters in a path or URL are escaped here so that they cannot break the banner's
  // lines.
  util::append_escaped_controls(text, store_text, util::Newline::Replace);
  text += "\n  poll:  " + std::to_string(poll_interval_ms) + "ms\n";
  text += "  press Ctrl+C to stop\n";
  if (!context_set) {
    text +=
        "  note:  runtime.context not set \xe2\x80\x94 using engine defaults; see "
        "docs/context.md for chat/coding profiles\n";
  }
  return text;
}

}  // namespace kavo::cli
