/*
 * Renders a store error as text, adding the kind's prefix per call, never storing it.
 */
#include "events/store/store_error.hpp"

namespace kavo::events::store {

std::string StoreError::message() const {
  const char* prefix = kind_ == Kind::Connection ? "connection error: " : "serialization error: ";
  return prefix + text_;
}

}  // namespace kavo::events::store
