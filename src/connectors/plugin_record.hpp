// Reading the record of one `connectors:` or `outputs:` entry. The entries
// stay YAML values after the project loads; each factory reads its own record
// from the whole entry with the plugin-entry rules: texts must be YAML
// strings, a null member counts as absent, and messages name a wrong value by
// its kind only, because `${env.X}` was filled in before parsing and a quoted
// value may be a secret.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "util/yaml/record_reader.hpp"
#include "util/yaml/value.hpp"

namespace kavo::connectors {

using RecordReading =
    util::FunctionRef<util::YamlStatus(util::YamlRecordReader&, util::YamlNodeId)>;

// Runs `read` on the entry's root; yields the reader's message ("missing field
// `cron`"), prefixed with the key path when the fault lies deeper
// ("inputs.topic: invalid type: integer, expected a string"). With
// `unknown_keys`, the keys that no record of the entry reads are added there by
// their path in the entry ("retry.max_attempts"); the entry's `type`, read by
// the registry, is not one of them.
[[nodiscard]] std::expected<void, std::string> read_plugin_entry(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys, RecordReading read);

// read_plugin_entry filling a fresh `Record`; `fields(reader, root, record)`.
template <typename Record, typename ReadFields>
[[nodiscard]] std::expected<Record, std::string> read_plugin_record(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys, ReadFields&& fields) {
  Record record;
  auto status = read_plugin_entry(
      entry, unknown_keys,
      [&](util::YamlRecordReader& r, util::YamlNodeId root) { return fields(r, root, record); });
  if (!status) return std::unexpected(std::move(status.error()));
  return record;
}

// The keys of `entry` that `read(entry, &keys)`, a type's record reading,
// leaves unread; none when the entry cannot be read at all, a fault its build
// reports instead.
template <typename Read>
[[nodiscard]] std::vector<std::string> keys_left_unread(const util::YamlValue& entry, Read&& read) {
  std::vector<std::string> keys;
  if (!read(entry, &keys)) return {};
  return keys;
}

// The reader's message for a fault, as read_plugin_entry words it.
std::string plugin_entry_message(const util::YamlError& error);

}  // namespace kavo::connectors
