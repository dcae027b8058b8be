// The `on:` names of an output: how each becomes the kind tag the output
// listens for, and the names an `outputs:` entry lists. Plain types only, so
// that what loads a project can look at them without the outputs' tasks.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/yaml/value.hpp"

namespace kavo::connectors {

using KindSet = std::set<std::string, std::less<>>;

// "ResponseReady" becomes "response_ready"; a name holding an underscore stays
// as written.
[[nodiscard]] std::string normalise_on_name(std::string_view name);
[[nodiscard]] KindSet normalise_on_names(const std::vector<std::string>& names);

// One `outputs:` entry's name (its `name`, else its type word, as the section's
// build names it) and its `on` names as written.
struct OutputOnNames {
  std::string output;
  std::vector<std::string> on;
};

// The entries of a built-in output type, in section order. An entry whose
// head (mapping, `type`) or whose `on` its build refuses is left out: the
// build says what is wrong with it.
[[nodiscard]] std::vector<OutputOnNames> output_on_names(
    const std::vector<util::YamlValue>& entries);

}  // namespace kavo::connectors
