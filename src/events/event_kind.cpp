/*
 * Turns a kind's JSON name or its tag back into its kind number by scanning kKindNames in order; a
 * text that matches no entry gives nullopt.
 */
#include "events/event_kind.hpp"

namespace kavo::events {

std::optional<std::size_t> kind_index_from_type_name(std::string_view type_name) {
  for (std::size_t i = 0; i < kKindCount; ++i) {
    if (kKindNames[i].type_name == type_name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> kind_index_from_tag(std::string_view kind_tag) {
  for (std::size_t i = 0; i < kKindCount; ++i) {
    if (kKindNames[i].kind_tag == kind_tag) return i;
  }
  return std::nullopt;
}

}  // namespace kavo::events
