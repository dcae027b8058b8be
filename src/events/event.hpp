// Event: one recorded state change of the system, and its JSON text, which is the
// form the store keeps (and hash-chains), the raw listing prints and Python returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "events/event_kind.hpp"
#include "util/json/writer.hpp"
#include "util/time/time.hpp"
#include "util/id/uuid.hpp"

namespace kavo::events {

struct Event {
  util::Uuid id;
  std::string stream_id;
  std::uint64_t sequence = 0;  // 0 until the store appends it
  util::UtcTime timestamp;
  EventKind kind;
  std::optional<util::Uuid> correlation_id;
  std::optional<util::Uuid> causation_id;
  std::string source;

  // A fresh event: new v4 id, the current UTC time, sequence 0, no correlation or
  // causation. Cannot fail; nothing is validated.
  static Event create(std::string stream_id, EventKind kind, std::string source);

  // On a temporary (Event::create(...).with_correlation(id)) the event comes back by
  // value: a reference into the temporary would dangle once the statement ends.
  Event& with_correlation(const util::Uuid& id) & {
    correlation_id = id;
    return *this;
  }
  Event with_correlation(const util::Uuid& id) && {
    correlation_id = id;
    return std::move(*this);
  }
  Event& with_causation(const util::Uuid& id) & {
    causation_id = id;
    return *this;
  }
  Event with_causation(const util::Uuid& id) && {
    causation_id = id;
    return std::move(*this);
  }

  // The compact JSON text with all eight members in their fixed order.
  std::string to_json_text() const;
  void to_json_text(util::JsonWriter& out) const;

  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace kavo::events
