/*
 * Brings the event names of `on` lists to one spelling and collects those lists from the
 * configured outputs. output_on_names keeps an entry when its type word belongs to a default
 * output factory, then reads just its `on`. The names it lists stay as written; normalising them
 * is a separate step.
 */
#include "connectors/on_names.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "connectors/factories.hpp"
#include "connectors/plugin_record.hpp"
#include "plugin/registry.hpp"

namespace kavo::connectors {
namespace {

bool is_output_type(std::string_view word) {
  const auto factories = default_output_factories();
  return std::ranges::any_of(factories,
                             [&](const auto& factory) { return factory->type_name() == word; });
}

// The entry's `on` as every output type reads it, the other keys passed over.
std::optional<std::vector<std::string>> read_on(const util::YamlValue& entry) {
  static constexpr std::array<util::YamlField, 1> kFields = {{{"on"}}};
  std::vector<std::string> on;
  auto read =
      read_plugin_entry(entry, nullptr, [&](util::YamlRecordReader& r, util::YamlNodeId root) {
        return r.read_record(root, "output", kFields, [&](std::size_t, util::YamlNodeId v) {
          return r.read_text_list(v, on);
        });
      });
  if (!read) return std::nullopt;
  return on;
}

}  // namespace

// Each capital after the first character gets its own underscore: "OutboundFailed" becomes
// "outbound_failed", "HTTPPost" becomes "h_t_t_p_post". A name that already has an underscore is
// returned unchanged, capitals included.
std::string normalise_on_name(std::string_view name) {
  if (name.find('_') != std::string_view::npos) return std::string(name);
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

KindSet normalise_on_names(const std::vector<std::string>& names) {
  KindSet out;
  for (const auto& name : names) out.insert(normalise_on_name(name));
  return out;
}

std::vector<OutputOnNames> output_on_names(const std::vector<util::YamlValue>& entries) {
  std::vector<OutputOnNames> listed;
  for (const auto& entry : entries) {
    auto head = plugin::read_entry_head(entry);
    // An entry with an unreadable head, another type or an unreadable `on` is left out without an
    // error, so the result can be shorter than `entries`.
    if (!head || !is_output_type(head->type_word)) continue;
    auto on = read_on(entry);
    if (!on) continue;
    listed.push_back({std::move(head->name), std::move(*on)});
  }
  return listed;
}

}  // namespace kavo::connectors
