// The texts `kavo serve` prints before it starts listening.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "events/store/store_backend.hpp"

namespace kavo::cli {

// A store URL as the banner shows it: the password of its user information
// replaced by "***" and the query and fragment dropped (either may carry a
// secret). The user information ends at the authority's last "@", so a
// password holding "@" is hidden whole. A text that is not a URL is shown as it
// is.
[[nodiscard]] std::string mask_store_url(std::string_view url);

// A SQLite file's path, else the masked URL.
[[nodiscard]] std::string banner_store_text(const events::store::StoreBackend& backend);

// The banner's four lines, then the note line when `context_set` is false.
[[nodiscard]] std::string serve_banner(const std::vector<std::string>& served, bool all,
                                       const std::string& store_text,
                                       std::uint64_t poll_interval_ms, bool context_set);

}  // namespace kavo::cli
