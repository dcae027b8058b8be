#include "connectors/plugin_record.hpp"

#include "util/yaml/document.hpp"

namespace kavo::connectors {

std::string plugin_entry_message(const util::YamlError& error) {
  // The nodes of a re-read value have no position worth showing.
  if (error.path().empty()) return error.message();
  return error.path() + ": " + error.message();
}

std::expected<void, std::string> read_plugin_entry(const util::YamlValue& entry,
                                                   RecordReading read) {
  const util::YamlDocument document = util::YamlDocument::from_value(entry);
  util::YamlRecordReader reader(document, util::YamlRecordReader::kNestingBudget,
                                util::kPluginEntryRules);
  if (auto status = read(reader, document.root()); !status) {
    return std::unexpected(plugin_entry_message(status.error()));
  }
  return {};
}

}  // namespace kavo::connectors
