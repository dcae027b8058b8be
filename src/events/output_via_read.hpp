// Reading OutputResolutionVia back: an internally tagged value whose "form" names
// the variant ("step" or "any_of"), as an object or as an array led by the form.
#pragma once

#include "events/output_resolution_via.hpp"
#include "util/json/reader.hpp"
#include "util/json/value.hpp"

namespace kavo::events {

util::JsonResult<OutputResolutionVia> read_output_via(util::JsonReader& reader);
// From a parsed value "form" may also be the variant index 0 or 1.
util::JsonResult<OutputResolutionVia> output_via_from(const util::JsonValue& value);

struct OutputViaField {
  static util::JsonResult<OutputResolutionVia> text(util::JsonReader& r) {
    return read_output_via(r);
  }
  static util::JsonResult<OutputResolutionVia> value(const util::JsonValue& v) {
    return output_via_from(v);
  }
};

}  // namespace kavo::events
