// One logged event as the text a raw listing prints: its JSON with the
// sequence the store assigned, its kind tag and its global row id.
#pragma once

#include <cstdint>
#include <string>

namespace kavo::events::store {

struct StoredEventJson {
  std::uint64_t global_seq = 0;
  std::string kind_tag;
  std::string json;  // compact, members in record order, the stored sequence in place

  friend bool operator==(const StoredEventJson&, const StoredEventJson&) = default;
};

}  // namespace kavo::events::store
