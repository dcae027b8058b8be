/*
 * Checks the event reader against text produced by the event writer and against hand-built text.
 * Sample kinds are wrapped in events, written with to_json_text, reshaped into equivalent JSON and
 * read back, and the result must equal the starting event. Many of the failure cases splice
 * changed text into a fixed valid event through event_with and compare the error text with its
 * line and column. Those columns depend on the exact layout and length of the fixed event. The
 * last tests pin the nesting limit and which values count towards it.
 */
#include "events/event_json_read.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "event_samples.hpp"
#include "test_ids.hpp"

namespace kavo::events {
namespace {

using nlohmann::ordered_json;

// The counter has already moved on when the links are chosen. Sequence 1 sees 2 and gets only a
// correlation id, sequence 2 sees 3 and gets only a causation id, sequence 4 sees 5 and gets
// neither, and sequence 5 sees 6 and gets both.
std::vector<Event> sample_events() {
  std::vector<Event> events;
  std::uint64_t sequence = 1;
  // Elements of an initializer list are const, so each list is copied into kinds, and that copy
  // lets the single kinds be moved out.
  for (auto kinds : {testing::sample_kinds(), testing::extra_sample_kinds()}) {
    for (auto& kind : kinds) {
      // The stream id ends in a three-byte UTF-8 character and a tab, which covers both non-ASCII
      // text and a control character that JSON must escape.
      Event e = Event::create("pipeline-main-\xE2\x9C\x93\t", std::move(kind), "engine");
      e.sequence = sequence++;
      if (sequence % 2 == 0) e.with_correlation(util::Uuid::new_v4());
      if (sequence % 3 == 0) e.with_causation(testing::kFixedId);
      events.push_back(std::move(e));
    }
  }
  return events;
}

// Reverses the member order of every object in the document.
ordered_json reversed(const ordered_json& j) {
  // Array items keep their places because order carries meaning there, as in the two ends of
  // replaces_seq_range. The recursion still reverses objects held inside the array.
  if (j.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : j) out.push_back(reversed(item));
    return out;
  }
  if (!j.is_object()) return j;
  ordered_json out = ordered_json::object();
  std::vector<std::pair<std::string, ordered_json>> members;
  for (auto it = j.begin(); it != j.end(); ++it)
    members.emplace_back(it.key(), reversed(it.value()));
  // Assigning to a new key of an ordered_json appends it, so walking the members backwards gives
  // the reversed order.
  for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = it->second;
  return out;
}

// The accepted alternative forms of one written event text.
std::vector<std::pair<std::string, std::string>> alternative_forms(const std::string& text) {
  const ordered_json j = ordered_json::parse(text);
  std::vector<std::pair<std::string, std::string>> forms;
  forms.emplace_back("as written", text);
  forms.emplace_back("blanks and line breaks", j.dump(2));
  forms.emplace_back("trailing line feed", text + "\n");
  forms.emplace_back("every object reversed (data before type)", reversed(j).dump());
  forms.emplace_back("sorted keys, indented", nlohmann::json::parse(text).dump(1, '\t'));

  // Only the top level is reversed here, while the values keep their own order. The added key
  // holds a nested value, so the reader has to step over a whole subtree and not just a scalar.
  ordered_json event_reversed = ordered_json::object();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) event_reversed[*it] = j[*it];
  event_reversed["hash"] = ordered_json::parse(R"({"unknown":[1,{"deep":null}]})");
  forms.emplace_back("event keys reversed, extra key", event_reversed.dump());

  // The values go in without their keys, in the order the writer put them. The reader identifies
  // them by position, so this form works only while the writer's order matches the order the
  // reader expects.
  ordered_json array = ordered_json::array();
  for (const auto& key : keys) array.push_back(j[key]);
  forms.emplace_back("array form", array.dump());

  ordered_json kind_array = j;
  kind_array["kind"] = ordered_json::array({j["kind"]["type"], j["kind"]["data"]});
  forms.emplace_back("kind as array", kind_array.dump());

  ordered_json unit_name = j;
  // The name becomes the single key of an object with a null value, such as
  // {"WorkflowCompleted":null}, in place of the plain string.
  unit_name["kind"]["type"] =
      ordered_json::object({{j["kind"]["type"].get<std::string>(), nullptr}});
  forms.emplace_back("kind name as unit object", unit_name.dump());

  // Each id gets a different accepted spelling: a lower-case urn:uuid: prefix, 32 upper-case hex
  // digits without hyphens, and braces. Null links stay null, since there is no text to respell.
  ordered_json other_ids = j;
  std::string id = j["id"].get<std::string>();
  other_ids["id"] = "urn:uuid:" + id;
  if (!j["causation_id"].is_null()) {
    std::string simple;
    for (char c : j["causation_id"].get<std::string>())
      if (c != '-')
        simple.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    other_ids["causation_id"] = simple;
  }
  if (!j["correlation_id"].is_null())
    other_ids["correlation_id"] = "{" + j["correlation_id"].get<std::string>() + "}";
  forms.emplace_back("other UUID forms", other_ids.dump());
  return forms;
}

TEST(ParseEventJson, EveryAcceptedFormReadsBackTheEventWritten) {
  for (const Event& event : sample_events()) {
    const std::string text = event.to_json_text();
    for (const auto& [form, input] : alternative_forms(text)) {
      auto read = parse_event_json(input);
      ASSERT_TRUE(read.has_value()) << form << "\n" << input << "\n" << read.error().display();
      EXPECT_EQ(*read, event) << form << "\n" << input;
    }
  }
}

TEST(ParseEventJson, OptionalIdsMayBeAbsentOrNullAndTimesAnyOffset) {
  const std::string rest =
      R"("stream_id":"s","sequence":0,"kind":{"type":"WorkflowCompleted","data":{"success":true}},"source":"x")";
  const std::string id = R"("id":"0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a",)";
  for (const std::string& links :
       {std::string(), std::string(R"("correlation_id":null,"causation_id":null,)")}) {
    auto read = parse_event_json("{" + id + links + R"("timestamp":"2024-05-01T12:00:00+02:00",)" +
                                 rest + "}");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_FALSE(read->correlation_id.has_value());
    EXPECT_FALSE(read->causation_id.has_value());
    // Noon at offset +02:00 is 10:00 in UTC, so the offset must be applied on reading and not
    // dropped.
    EXPECT_EQ(util::to_rfc3339(read->timestamp), "2024-05-01T10:00:00Z");
  }
}

// A valid event text with one member's text replaced.
std::string event_with(std::string_view key, std::string_view value) {
  // The key must name a member of this text, because the replacement relies on the search finding
  // it. The value is spliced in raw, so it may be invalid JSON or carry further members after a
  // comma.
  ordered_json j = ordered_json::parse(
      R"({"id":"0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a","stream_id":"s","sequence":1,)"
      R"("timestamp":"2024-05-01T12:00:00Z","kind":{"type":"WorkflowCompleted","data":{"success":true}},)"
      R"("correlation_id":null,"causation_id":null,"source":"engine"})");
  std::string text = j.dump();
  const std::string needle = "\"" + std::string(key) + "\":" + j[std::string(key)].dump();
  const auto at = text.find(needle);
  // The key, its two quotes and the colon take key.size() + 3 characters. For sequence the needle
  // is 12 characters long, so the replacement starts 11 past the match and covers the single
  // digit.
  return text.replace(at + key.size() + 3, needle.size() - key.size() - 3, value);
}

TEST(ParseEventJson, MalformedEventsFailWithTheirMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string valid = event_with("source", R"("engine")");
  // Columns count the characters consumed when the error is raised. The text before the sequence
  // value is 72 characters long, so -1 fails at column 74, its last character. A duplicate key
  // fails at the end of the key, before its value is read. The number 18446744073709551616 is one
  // past the unsigned 64-bit maximum and is therefore reported as a floating point value.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct Event at line 1 column 1"},
      {"\"e\"", "invalid type: string \"e\", expected struct Event at line 1 column 3"},
      {"{}", "missing field `id` at line 1 column 2"},
      {valid + " {}", "trailing characters at line 1 column 231"},
      {R"({"source":"x","stream_id":"s"})", "missing field `id` at line 1 column 30"},
      {event_with("sequence", R"(1,"id":"0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a")"),
       "duplicate field `id` at line 1 column 78"},
      {event_with("correlation_id",
                  R"(null,"correlation_id":"0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a")"),
       "duplicate field `correlation_id` at line 1 column 207"},
      {event_with("id", R"("0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6")"),
       "UUID parsing failed: invalid group length in group 4: expected 12, found 11 at line 1 "
       "column 43"},
      {event_with("id", R"("URN:UUID:0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a")"),
       "UUID parsing failed: invalid character: found `U` at 1 at line 1 column 53"},
      {event_with("id", "7"),
       "invalid type: integer `7`, expected a formatted UUID string at line 1 column 7"},
      {event_with("timestamp", R"("2024-05-01T12:00:00")"),
       "premature end of input at line 1 column 107"},
      {event_with("timestamp", R"("+262144-05-01T12:00:00Z")"),
       "input is out of range at line 1 column 111"},
      {event_with("timestamp", "null"),
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column "
       "90"},
      {event_with("sequence", "-1"),
       "invalid value: integer `-1`, expected u64 at line 1 column 74"},
      {event_with("sequence", "18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 92"},
      {event_with("sequence", "1.0"),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 75"},
      {event_with("stream_id", "[]"),
       "invalid type: sequence, expected a string at line 1 column 57"},
  };
  for (const auto& c : cases) {
    auto read = parse_event_json(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().display(), c.message) << c.text;
  }
}

// When several members are missing, the first in declared order is reported, so dropping id and
// source names id. The two link ids do not appear here because they may be absent.
TEST(ParseEventJson, MissingFieldsAreNamedInDeclaredOrder) {
  const ordered_json full = ordered_json::parse(event_with("source", R"("engine")"));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"sequence"}, "missing field `sequence`"},
      {{"id", "source"}, "missing field `id`"},
      {{"timestamp", "kind"}, "missing field `timestamp`"},
      {{"kind"}, "missing field `kind`"},
      {{"source"}, "missing field `source`"},
  };
  for (const auto& [drop, message] : cases) {
    ordered_json j = full;
    for (const auto& key : drop) j.erase(key);
    auto read = parse_event_json(j.dump());
    ASSERT_FALSE(read.has_value()) << j.dump();
    EXPECT_EQ(read.error().message(), message);
  }
}

// The shared prefix is left unclosed so that each case can finish it differently. A ninth value is
// reported as trailing characters, not as a wrong length.
TEST(ParseEventJson, ArrayFormNeedsExactlyEightValues) {
  const std::string seven =
      R"(["0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a","s",1,"2024-05-01T12:00:00Z",)"
      R"({"type":"WorkflowCompleted","data":{"success":true}},null,null)";
  const std::pair<std::string, std::string> cases[] = {
      {seven + "]", "invalid length 7, expected struct Event with 8 elements at line 1 column 132"},
      {seven + R"(,"x",1])", "trailing characters at line 1 column 137"},
      {seven + R"(,"x",])", "trailing comma at line 1 column 137"},
      {"[]", "invalid length 0, expected struct Event with 8 elements at line 1 column 2"},
  };
  for (const auto& [text, message] : cases) {
    auto read = parse_event_json(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().display(), message);
  }
  auto eight = parse_event_json(seven + R"(,"x"])");
  ASSERT_TRUE(eight.has_value()) << eight.error().display();
  EXPECT_EQ(eight->source, "x");
}

TEST(ParseEventJson, SkippedValuesMayNestWithoutLimitButParsedPayloadsMayNot) {
  constexpr std::size_t kDeep = 100'000;
  const std::string deep = std::string(kDeep, '[') + std::string(kDeep, ']');
  const std::string base = event_with("source", R"("engine")");
  // An unknown key of the event, of the kind and of a payload read straight from text.
  for (const std::string& text :
       {event_with("source", "\"e\",\"extra\":" + deep),
        event_with("kind",
                   R"({"x":)" + deep + R"(,"type":"WorkflowCompleted","data":{"success":true}})"),
        event_with("kind",
                   R"({"type":"WorkflowCompleted","data":{"success":true,"x":)" + deep + "}}")}) {
    auto read = parse_event_json(text);
    EXPECT_TRUE(read.has_value()) << read.error().display();
  }
  // A payload that precedes its kind name is parsed whole, so it counts.
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  // The payload cannot be read into its type until the name is known. Its arrays start after
  // column 144 and three levels are already open, so the 125th bracket opens level 128 and fails
  // at column 144 + 125 = 269.
  auto read = parse_event_json(event_with(
      "kind", R"({"data":{"success":true,"x":)" + nested + R"(},"type":"WorkflowCompleted"})"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().display(), "recursion limit exceeded at line 1 column 269");
}

TEST(ParseEventJson, DepthOf127LevelsReadsAnd128Fails) {
  // Event (1), kind (2), data parsed as a value (3), then k nested arrays.
  const auto event_of_depth = [](std::size_t levels) {
    // The count of levels must be at least 3, or the unsigned subtraction wraps. For 127 levels it
    // gives 124 arrays, and for 128 it gives 125.
    const std::size_t k = levels - 3;
    return event_with("kind", R"({"data":{"success":true,"x":)" + std::string(k, '[') +
                                  std::string(k, ']') + R"(},"type":"WorkflowCompleted"})");
  };
  EXPECT_TRUE(parse_event_json(event_of_depth(127)).has_value());
  auto too_deep = parse_event_json(event_of_depth(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");
}

}  // namespace
}  // namespace kavo::events
