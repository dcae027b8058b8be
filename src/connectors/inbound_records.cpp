/*
 * Reads the entries of the local inbound connectors into their configuration structs. Each
 * function pairs a list of keys with a switch: read_plugin_record supplies the struct to fill, and
 * read_record calls back with a key's position in the list and its value node. The struct's member
 * defaults stand for optional keys that are not given. Only the form of the values is dealt with
 * here; a cron expression or a path is stored as the text it is.
 */
#include "connectors/inbound_records.hpp"

#include <array>

#include "config/record_words.hpp"
#include "connectors/plugin_record.hpp"

namespace kavo::connectors {
namespace {

using util::YamlField;
using util::YamlNodeId;
using util::YamlRecordReader;
using util::YamlStatus;

}  // namespace

std::expected<CronConfig, std::string> read_cron_config(const util::YamlValue& entry,
                                                        std::vector<std::string>* unknown_keys) {
  // The switch below goes by position in this list, so a key inserted in the middle shifts the
  // case numbers after it. Only `cron` is required. Being static, the list can be used in the
  // lambda without a capture.
  static constexpr std::array<YamlField, 7> kFields = {{{"name"},
                                                        {"cron", true},
                                                        {"stream_id"},
                                                        {"content"},
                                                        {"inputs"},
                                                        {"pipeline"},
                                                        {"pipeline_input"}}};
  return read_plugin_record<CronConfig>(
      entry, unknown_keys, [](YamlRecordReader& r, YamlNodeId root, CronConfig& c) {
        return r.read_record(root, "struct CronConfig", kFields,
                             [&](std::size_t field, YamlNodeId v) -> YamlStatus {
                               switch (field) {
                                 case 0:
                                   return r.read_optional_text(v, c.name);
                                 case 1:
                                   return r.read_text(v, c.cron);
                                 case 2:
                                   return r.read_optional_text(v, c.stream_id);
                                 case 3:
                                   return r.read_optional_text(v, c.content);
                                 // `content` and `inputs` may both be given; both are stored and
                                 // neither is preferred here, so that choice is left to the user
                                 // of the record.
                                 case 4:
                                   return r.read_text_map(v, c.inputs);
                                 case 5:
                                   return r.read_optional_text(v, c.pipeline);
                                 // Stands for position 6, `pipeline_input`. An eighth key without
                                 // a case of its own would land here too and overwrite this text.
                                 default:
                                   return r.read_text(v, c.pipeline_input);
                               }
                             });
      });
}

// No key is required, so an entry that gives none of the four still yields a usable record, with
// `pipeline_input` as "message" and the other members unset.
std::expected<StdinConfig, std::string> read_stdin_config(const util::YamlValue& entry,
                                                          std::vector<std::string>* unknown_keys) {
  static constexpr std::array<YamlField, 4> kFields = {
      {{"name"}, {"stream_id"}, {"pipeline"}, {"pipeline_input"}}};
  return read_plugin_record<StdinConfig>(
      entry, unknown_keys, [](YamlRecordReader& r, YamlNodeId root, StdinConfig& c) {
        return r.read_record(root, "struct StdinConfig", kFields,
                             [&](std::size_t field, YamlNodeId v) -> YamlStatus {
                               switch (field) {
                                 case 0:
                                   return r.read_optional_text(v, c.name);
                                 case 1:
                                   return r.read_optional_text(v, c.stream_id);
                                 case 2:
                                   return r.read_optional_text(v, c.pipeline);
                                 default:
                                   return r.read_text(v, c.pipeline_input);
                               }
                             });
      });
}

// Only `path` is required; without `mode` the record keeps FileReadMode::Lines.
std::expected<FileReadConfig, std::string> read_file_read_config(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys) {
  static constexpr std::array<YamlField, 6> kFields = {
      {{"name"}, {"path", true}, {"mode"}, {"stream_id"}, {"pipeline"}, {"pipeline_input"}}};
  // The order must match the enumerators of FileReadMode, because a word's position is cast to the
  // enum: "lines" is 0 and Lines, "whole" is 1 and Whole. Reordering either side alone would swap
  // the modes without a compile error.
  static constexpr std::array<std::string_view, 2> kModes = {"lines", "whole"};
  return read_plugin_record<FileReadConfig>(
      entry, unknown_keys, [](YamlRecordReader& r, YamlNodeId root, FileReadConfig& c) {
        return r.read_record(root, "struct FileReadConfig", kFields,
                             [&](std::size_t field, YamlNodeId v) -> YamlStatus {
                               switch (field) {
                                 case 0:
                                   return r.read_optional_text(v, c.name);
                                 case 1:
                                   return r.read_text(v, c.path);
                                 case 2: {
                                   std::size_t mode = 0;
                                   auto status =
                                       config::read_word(r, v, kModes, "enum FileReadMode", mode);
                                   // The position is taken over only after a successful read. For
                                   // a word outside the list, `mode` would still be 0 and look
                                   // like "lines"; the returned status is what reports the
                                   // failure.
                                   if (status) c.mode = static_cast<FileReadMode>(mode);
                                   return status;
                                 }
                                 case 3:
                                   return r.read_optional_text(v, c.stream_id);
                                 case 4:
                                   return r.read_optional_text(v, c.pipeline);
                                 default:
                                   return r.read_text(v, c.pipeline_input);
                               }
                             });
      });
}

}  // namespace kavo::connectors
