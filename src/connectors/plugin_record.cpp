/*
 * Runs a record-reading callback over one entry and turns a fault into plain text. The value is
 * first made into a document again, since the reader works on document nodes.
 */
#include "connectors/plugin_record.hpp"

#include "util/yaml/document.hpp"

namespace kavo::connectors {

std::string plugin_entry_message(const util::YamlError& error) {
  // The nodes of a re-read value have no position worth showing.
  if (error.path().empty()) return error.message();
  return error.path() + ": " + error.message();
}

std::expected<void, std::string> read_plugin_entry(const util::YamlValue& entry,
                                                   std::vector<std::string>* unknown_keys,
                                                   RecordReading read) {
  const util::YamlDocument document = util::YamlDocument::from_value(entry);
  util::YamlRecordReader reader(document, util::YamlRecordReader::kNestingBudget,
                                util::kPluginEntryRules);
  // Gathered locally so that a failed read leaves the caller's list untouched.
  std::vector<std::string> skipped;
  if (unknown_keys) reader.collect_unknown_keys(&skipped);
  if (auto status = read(reader, document.root()); !status) {
    return std::unexpected(plugin_entry_message(status.error()));
  }
  if (unknown_keys) {
    for (auto& key : skipped) {
      // Only the entry's own `type` matches the whole path; a nested `retry.type` would still be
      // reported.
      if (key != "type") unknown_keys->push_back(std::move(key));
    }
  }
  return {};
}

}  // namespace kavo::connectors
