/*
 * Pins down the JSON text that an Event writes and the values a new Event starts with.
 * fixed_event() holds nothing random or clock-based, so its text can be compared byte for byte,
 * and other tests change single members of it to reach edge cases. Event::create() gives new ids
 * and times on each call, so the tests that use it compare members or parts of the text instead.
 */
#include "events/event.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_ids.hpp"

namespace kavo::events {
namespace {

using testing::kFixedId;
using testing::kFixedIdText;

Event fixed_event() {
  Event event;
  event.id = kFixedId;
  event.stream_id = "s";
  // The result is dereferenced directly, so the date and time must stay valid ones. The last
  // number is nanoseconds: 120'000'000 is written as .120 with three digits, while the 1 in the
  // next test needs all nine.
  event.timestamp = *util::from_civil({{2024, 5, 6}, 7, 8, 9, 120'000'000});
  event.kind = WorkflowCompleted{.success = true};
  event.source = "engine";
  return event;
}

TEST(Event, FixedVectorIsByteExact) {
  EXPECT_EQ(
      fixed_event().to_json_text(),
      R"({"id":"0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a","stream_id":"s","sequence":0,)"
      R"("timestamp":"2024-05-06T07:08:09.120Z","kind":{"type":"WorkflowCompleted",)"
      R"("data":{"success":true}},"correlation_id":null,"causation_id":null,"source":"engine"})");
}

TEST(Event, WritesEveryMemberInItsFixedOrder) {
  Event event = fixed_event();
  // The largest 64-bit unsigned value. Passing it through a double would round it up to
  // 18446744073709551616, so the exact digits show that it is written as an integer.
  event.sequence = 18446744073709551615u;
  // Second -62'167'219'200 is 0000-01-01T00:00:00Z, so one less falls in year -0001. The
  // nanoseconds still count forward from that second, which gives 23:59:59.000000001.
  event.timestamp = util::UtcTime{-62'167'219'201, 1};  // a second before year 0
  // A nil UUID is still a link that is set: it must come out as a string of zeros, not as null.
  event.with_correlation(util::Uuid{}).with_causation(kFixedId);
  EXPECT_EQ(event.to_json_text(),
            R"({"id":"0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a","stream_id":"s",)"
            R"("sequence":18446744073709551615,"timestamp":"-0001-12-31T23:59:59.000000001Z",)"
            R"("kind":{"type":"WorkflowCompleted","data":{"success":true}},)"
            R"("correlation_id":"00000000-0000-0000-0000-000000000000",)"
            R"("causation_id":"0b5c8f1e-4a1d-4c2b-9a7e-1f2e3d4c5b6a","source":"engine"})");
}

TEST(Event, EscapesStreamIdAndSourceAndRepairsInvalidUtf8) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"line\nfeed\ttab", R"("line\nfeed\ttab")"}, {"q\"b\\", R"("q\"b\\")"},
      {"\x01/\x7f", "\"\\u0001/\x7f\""},           {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
      {"bad\xC3", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    Event event = fixed_event();
    event.stream_id = c.text;
    event.source = c.text;
    const std::string text = event.to_json_text();
    EXPECT_NE(text.find(R"("stream_id":)" + c.written + ","), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(R"("source":)" + c.written + "}")) << text;
    // Whatever the input, the text is JSON that a strict reader accepts.
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
  }
}

TEST(Event, FreshEventsHaveDistinctV4IdsNonDecreasingTimesAndNoLinks) {
  const Event first = Event::create("s", WorkflowCompleted{true}, "probe");
  const Event second = Event::create("s", WorkflowCompleted{true}, "probe");
  EXPECT_NE(first.id, second.id);
  EXPECT_LE(first.timestamp, second.timestamp);
  for (const Event* event : {&first, &second}) {
    const std::string id = event->id.to_string();
    // In the 8-4-4-4-12 text of a UUID, index 14 is the version digit and index 19 the variant
    // digit, which is 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    EXPECT_EQ(event->sequence, 0u);
    EXPECT_EQ(event->stream_id, "s");
    EXPECT_EQ(event->source, "probe");
    const std::string text = event->to_json_text();
    EXPECT_TRUE(text.ends_with(R"("correlation_id":null,"causation_id":null,"source":"probe"})"));
    EXPECT_NE(text.find(R"("sequence":0,)"), std::string::npos);
  }
}

TEST(Event, CorrelationAndCausationReplaceEarlierValues) {
  const util::Uuid a = util::Uuid::new_v4(), b = util::Uuid::new_v4();
  Event event = Event::create("s", WorkflowCompleted{false}, "engine")
                    .with_correlation(a)
                    .with_causation(a)
                    .with_correlation(b)
                    .with_causation(b);
  EXPECT_EQ(event.correlation_id, b);
  EXPECT_EQ(event.causation_id, b);
  const auto value = nlohmann::json::parse(event.to_json_text());
  EXPECT_EQ(value["correlation_id"], b.to_string());
  EXPECT_EQ(value["causation_id"], b.to_string());
}

TEST(Event, ChainedLinksOnAFreshEventOutliveTheStatement) {
  // Kept by reference, as callers naturally write it: the chain must hand back the
  // event itself, not a reference into the temporary that ends with the statement.
  const util::Uuid a = util::Uuid::new_v4(), b = util::Uuid::new_v4();
  // The const reference prolongs the life of an event that the last call returns by value. The
  // long id lives on the heap, so a reference to an ended temporary would read a freed buffer.
  const Event& linked = Event::create("a stream id too long for any small-string buffer",
                                      WorkflowCompleted{true}, "engine")
                            .with_correlation(a)
                            .with_causation(b);
  EXPECT_EQ(linked.stream_id, "a stream id too long for any small-string buffer");
  EXPECT_EQ(linked.correlation_id, a);
  EXPECT_EQ(linked.causation_id, b);
}

TEST(Event, CopiesAreEqualAndIndependent) {
  const Event original = fixed_event();
  Event copy = original;
  EXPECT_EQ(copy, original);
  copy.kind = WorkflowCompleted{false};
  EXPECT_NE(copy, original);
  // Had the copy shared its kind with the original, the change made to the copy would show up here
  // as false.
  EXPECT_EQ(original.to_json_text().find(R"("success":false)"), std::string::npos);
  EXPECT_EQ(kFixedIdText, original.id.to_string());
}

}  // namespace
}  // namespace kavo::events
