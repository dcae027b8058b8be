// The hash that links each row of a stream to the one before it. Appends write
// the v2 form; the legacy form is only ever verified, for files written by an
// older program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavo::events::store {

// "v2:" and the lower-case hex SHA-256 of "v2", the event id, the sequence as 8
// little-endian bytes, the data text and the previous hash, in that order.
std::string chain_hash_v2(std::string_view event_id, std::uint64_t sequence, std::string_view data,
                          std::string_view prev_hash);

// Lower-case hex SHA-256 of the event id, the data text and the previous hash.
std::string chain_hash_legacy(std::string_view event_id, std::string_view data,
                              std::string_view prev_hash);

}  // namespace kavo::events::store
