/*
 * Turns a whole `outputs:` entry into a typed record for one of the two local outputs. Each reader
 * pairs a table of keys with a switch: read_plugin_record supplies a fresh record and the root
 * node, and the record reader calls the inner lambda with the index of a matched key and its
 * value's node, which the switch stores in the member.
 */
#include "connectors/output_records.hpp"

#include <array>

#include "connectors/plugin_record.hpp"

namespace kavo::connectors {
namespace {

using util::YamlField;
using util::YamlNodeId;
using util::YamlRecordReader;
using util::YamlStatus;

}  // namespace

std::expected<StdoutConfig, std::string> read_stdout_config(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys) {
  // A key's position here is its case number below: `template`, the third row, arrives as field 2.
  // Reordering rows without the cases would put values in the wrong members. `true` marks a key
  // the entry must have.
  static constexpr std::array<YamlField, 4> kFields = {
      {{"name"}, {"on"}, {"template", true}, {"newline"}}};
  return read_plugin_record<StdoutConfig>(
      entry, unknown_keys, [](YamlRecordReader& r, YamlNodeId root, StdoutConfig& c) {
        return r.read_record(root, "struct StdoutConfig", kFields,
                             [&](std::size_t field, YamlNodeId v) -> YamlStatus {
                               switch (field) {
                                 case 0:
                                   return r.read_optional_text(v, c.name);
                                 case 1:
                                   return r.read_text_list(v, c.on);
                                 case 2:
                                   return r.read_text(v, c.template_text);
                                 // Stands for field 3, `newline`. A fifth row without its own case
                                 // would also land here and be read as a bool.
                                 default:
                                   return r.read_bool(v, c.newline);
                               }
                             });
      });
}

std::expected<FileAppendConfig, std::string> read_file_append_config(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys) {
  // `path` comes second, so the later keys sit one higher than in read_stdout_config: `on` is 2
  // and `template` 3.
  static constexpr std::array<YamlField, 5> kFields = {
      {{"name"}, {"path", true}, {"on"}, {"template", true}, {"newline"}}};
  return read_plugin_record<FileAppendConfig>(
      entry, unknown_keys, [](YamlRecordReader& r, YamlNodeId root, FileAppendConfig& c) {
        return r.read_record(root, "struct FileAppendConfig", kFields,
                             [&](std::size_t field, YamlNodeId v) -> YamlStatus {
                               switch (field) {
                                 case 0:
                                   return r.read_optional_text(v, c.name);
                                 case 1:
                                   return r.read_text(v, c.path);
                                 case 2:
                                   return r.read_text_list(v, c.on);
                                 case 3:
                                   return r.read_text(v, c.template_text);
                                 default:
                                   return r.read_bool(v, c.newline);
                               }
                             });
      });
}

}  // namespace kavo::connectors
