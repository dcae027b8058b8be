/*
 * Compares how the default rules and kPluginEntryRules read the same small record. Each table row
 * passes through read_record_text, which parses the text, optionally turns it into a YamlValue and
 * back into a document, and then reads the record, returning "ok" or the error message. Plugin
 * entries are checked along both routes, because a stored value must give the same outcome as the
 * original text.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "util/yaml/document.hpp"
#include "util/yaml/record_reader.hpp"

namespace kavo::util {
namespace {

struct Record {
  std::optional<std::string> text;
  bool flag = false;
  std::uint32_t count = 0;
  std::string required;
};

// Reads a small record from `yaml`, either from the parsed text or from the
// value the text reads as (the way plugin entries are kept), and gives the
// error text or "ok".
std::string read_record_text(std::string_view yaml, YamlReadingRules rules, bool via_value) {
  // The callback receives an index into this array, so the order here must match the switch below.
  static constexpr std::array<YamlField, 4> kFields = {
      {{"text"}, {"flag"}, {"count"}, {"required", true}}};
  auto document = YamlDocument::parse(yaml);
  if (!document) return "parse: " + document.error().to_string();
  std::optional<YamlDocument> rebuilt;
  if (via_value) {
    // The value is taken with the default rules; the rules under test apply only to the record
    // read afterwards.
    YamlRecordReader plain(*document);
    YamlValue value;
    if (auto status = plain.read_value(document->root(), value); !status) {
      return status.error().message();
    }
    rebuilt = YamlDocument::from_value(value);
  }
  // Reads from the rebuilt document if there is one. Both candidates are locals of this function
  // and outlive the reader.
  const YamlDocument& source = rebuilt ? *rebuilt : *document;
  YamlRecordReader r(source, YamlRecordReader::kNestingBudget, rules);
  Record record;
  auto status = r.read_record(source.root(), "struct Record", kFields,
                              [&](std::size_t field, YamlNodeId v) -> YamlStatus {
                                switch (field) {
                                  case 0:
                                    return r.read_optional_text(v, record.text);
                                  case 1:
                                    return r.read_bool(v, record.flag);
                                  case 2:
                                    return r.read_u32(v, record.count);
                                  default:
                                    return r.read_text(v, record.required);
                                }
                              });
  // message() leaves out the path and position that to_string() adds, so one expected text serves
  // both routes.
  if (!status) return status.error().message();
  return "ok";
}

TEST(PluginEntryRules, MessagesNameKindsOnly) {
  struct Case {
    const char* yaml;
    const char* config_rules;  // what the default rules say
    const char* plugin_rules;
  };
  // Plugin rules omit the offending value from messages and want real strings: 5 is refused, while
  // '5' and !!str 5 pass. They also treat null as an absent field, so "required: ~" is missing and
  // "flag: ~" keeps its default; the default rules take that "~" as text for "required" and reject
  // it for "flag".
  const Case cases[] = {
      {"required: a\nflag: 'yes'", "invalid type: string \"yes\", expected a boolean",
       "invalid type: string, expected a boolean"},
      {"required: a\ncount: -3", "invalid value: integer `-3`, expected u32",
       "invalid value: integer, expected u32"},
      {"required: a\ncount: 99999999999", "invalid value: integer `99999999999`, expected u32",
       "invalid value: integer, expected u32"},
      {"required: a\ncount: 1.5", "invalid type: floating point `1.5`, expected u32",
       "invalid type: floating point, expected u32"},
      {"required: 5", "ok", "invalid type: integer, expected a string"},
      {"required: true", "ok", "invalid type: boolean, expected a string"},
      {"required: '5'", "ok", "ok"},
      {"required: !!str 5", "ok", "ok"},
      {"required: ~", "ok", "missing field `required`"},
      {"required: a\ntext: ~", "ok", "ok"},
      {"required: a\nflag: ~", "invalid type: unit value, expected a boolean", "ok"},
      {"flag: true", "missing field `required`", "missing field `required`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_record_text(c.yaml, {}, false), c.config_rules) << c.yaml;
    EXPECT_EQ(read_record_text(c.yaml, kPluginEntryRules, false), c.plugin_rules) << c.yaml;
    // A value kept since loading reads back the same way.
    EXPECT_EQ(read_record_text(c.yaml, kPluginEntryRules, true), c.plugin_rules) << c.yaml;
  }
}

TEST(PluginEntryRules, DuplicateFieldInText) {
  // Uses the text route because the generic value reader refuses repeated keys first, with its own
  // "duplicate entry" wording.
  EXPECT_EQ(read_record_text("required: a\nflag: true\nflag: false", kPluginEntryRules, false),
            "duplicate field `flag`");
}

}  // namespace
}  // namespace kavo::util
