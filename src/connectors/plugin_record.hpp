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

#include "util/yaml/record_reader.hpp"
#include "util/yaml/value.hpp"

namespace kavo::connectors {

using RecordReading =
    util::FunctionRef<util::YamlStatus(util::YamlRecordReader&, util::YamlNodeId)>;

// Runs `read` on the entry's root; yields the reader's message ("missing field
// `cron`"), prefixed with the key path when the fault lies deeper
// ("inputs.topic: invalid type: integer, expected a string").
[[nodiscard]] std::expected<void, std::string> read_plugin_entry(const util::YamlValue& entry,
                                                                 RecordReading read);

// read_plugin_entry filling a fresh `Record`; `fields(reader, root, record)`.
template <typename Record, typename ReadFields>
[[nodiscard]] std::expected<Record, std::string> read_plugin_record(const util::YamlValue& entry,
                                                                    ReadFields&& fields) {
  Record record;
  auto status = read_plugin_entry(entry, [&](util::YamlRecordReader& r, util::YamlNodeId root) {
    return fields(r, root, record);
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return record;
}

// The reader's message for a fault, as read_plugin_entry words it.
std::string plugin_entry_message(const util::YamlError& error);

}  // namespace kavo::connectors
