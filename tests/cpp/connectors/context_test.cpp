// What output templates see of an event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/context.hpp"
#include "events/event.hpp"
#include "util/id/uuid_parse.hpp"

namespace kavo::connectors {
namespace {

using events::Event;

// Renders small templates against hand-made events and compares the complete output. `make` builds
// an event with a fixed stream, source, time and correlation id, so the expected texts can be
// written out in full. `render` turns the event into a template context and runs one template over
// it, folding failures into the returned string. The first test walks a table of such cases; the
// second covers a failing expression and a template name that was not added.
Event make(events::EventKind kind, std::uint32_t nanos = 0, bool correlated = true) {
  Event event = Event::create("run-1", std::move(kind), "src");
  // Overwrites the time set at creation, since the cases compare timestamps to the last digit.
  event.timestamp = util::UtcTime{1740821400, nanos};  // 2025-03-01T09:30:00
  // Given in upper case on purpose: the expected outputs are in lower case, which shows that the
  // id is printed in a normal form and not echoed.
  if (correlated) event.correlation_id = *util::parse_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E");
  return event;
}

// A new environment per call keeps one case's template from being visible to the next. Errors come
// back behind a "!", so a single string comparison covers success, a template that can't be added
// and a failed rendering.
std::string render(const Event& event, const std::string& source) {
  util::TemplateEnv env;
  if (auto added = env.add("body", source); !added) return "!" + added.error().message();
  auto rendered = render_event_template(env, "body", event_template_context(event));
  return rendered ? *rendered : "!" + rendered.error();
}

struct Case {
  std::string name;
  Event event;
  std::string source;
  std::string expected;
};

TEST(EventTemplateContext, WhatTemplatesSee) {
  using llm::ContentPart;
  using llm::Message;
  // Some rows depend on fine distinctions. A missing correlation id prints as "none" but becomes
  // null through tojson. The approval's own stream id replaces the envelope's "run-1". Fractions
  // of a second take 0, 3, 6 or 9 digits: 250000000 ns gives .250 and 123456000 ns gives .123456.
  // In the last row `event.inputs.message` gives "m", then the loop visits the keys in sorted
  // order, "b" before "message", which makes "m bmessage".
  const std::vector<Case> cases = {
      {"quote and line feed through tojson", make(events::ResponseReady{"c1", "say \"hi\"\nbye"}),
       "{{ event.content | tojson }}", "\"say \\\"hi\\\"\\nbye\""},
      {"no correlation id", make(events::ResponseReady{"c", "x"}, 0, false),
       "{{ event.correlation_id }} {{ event.correlation_id | tojson }}", "none null"},
      {"correlation id in lower case", make(events::ResponseReady{"c", "x"}),
       "{{ event.correlation_id }}", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"a kind without content", make(events::PipelineCompleted{"p", true, "done", std::nullopt}),
       "[{{ event.content }}] {{ event.final_output }} {{ event.error }} {{ event.success }}",
       "[] done none true"},
      {"multimodal texts joined by one space",
       make(events::UserMessageReceived{
           Message::user_multimodal({ContentPart::text("one"),
                                     ContentPart::image_base64("image/png", "AA=="),
                                     ContentPart::text("two")}),
           "cli"}),
       "{{ event.content }}", "one two"},
      {"assistant without content",
       make(events::UserMessageReceived{Message::assistant(std::nullopt), "cli"}),
       "[{{ event.content }}]", "[]"},
      {"the payload's stream id wins",
       make(events::ApprovalRequested{"a1", "other-stream", "d", std::nullopt, "terminal"}),
       "{{ event.stream_id }} {{ event.explanation | tojson }}", "other-stream null"},
      {"the kind tag", make(events::PipelineCompleted{"p", false, std::nullopt, "bad"}),
       "{{ event.kind }}", "pipeline_completed"},
      {"envelope keys in order",
       make(events::UserMessageReceived{Message::user("hi"), "cli"}, 250000000),
       "{{ event | tojson }}",
       "{\"connector\":\"cli\",\"content\":\"hi\",\"correlation_id\":\"0f8fad5b-d9cb-469f-a165-"
       "70867728950e\","
       "\"kind\":\"user_message_received\",\"source\":\"src\",\"stream_id\":\"run-1\","
       "\"timestamp\":\"2025-03-01T09:30:00.250+00:00\"}"},
      {"no fraction", make(events::ResponseReady{"c", "x"}, 0), "{{ event.timestamp }}",
       "2025-03-01T09:30:00+00:00"},
      {"six digits", make(events::ResponseReady{"c", "x"}, 123456000), "{{ event.timestamp }}",
       "2025-03-01T09:30:00.123456+00:00"},
      {"nine digits", make(events::ResponseReady{"c", "x"}, 123456789), "{{ event.timestamp }}",
       "2025-03-01T09:30:00.123456789+00:00"},
      {"nested payload values",
       make(events::PipelineRequested{"p", {{"message", "m"}, {"b", "2"}}}),
       "{{ event.inputs.message }} {% for k, v in event.inputs | items %}{{ k }}{% endfor %}",
       "m bmessage"},
  };
  // A failed row does not stop the loop, and its name is printed to identify it.
  for (const auto& c : cases) EXPECT_EQ(render(c.event, c.source), c.expected) << c.name;
}

TEST(EventTemplateContext, RenderErrorsAndMissingTemplates) {
  const Event event = make(events::ResponseReady{"c", "x"});
  // Reading `event.nope` alone is not what fails; the access on its undefined result is. Column 14
  // is the second dot: `event` starts at column 4, the first dot is at 9 and `nope` fills 10 to
  // 13.
  EXPECT_EQ(render(event, "{{ event.nope.deeper }}"),
            "!attribute access on an undefined value (line 1, column 14)");
  // Nothing is added to this environment, so looking up "body" fails before the event matters.
  util::TemplateEnv env;
  EXPECT_EQ(render_event_template(env, "body", event_template_context(event)).error(),
            "template not found");
}

}  // namespace
}  // namespace kavo::connectors
