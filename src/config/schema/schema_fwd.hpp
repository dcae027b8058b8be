// Lets the configuration records declare their JSON Schema builders without
// pulling the generator into every user of a record.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kavo::config {
class SchemaGenerator;
}  // namespace kavo::config
