// Output templates: a 1 KB template (10 substitutions, an if, a loop over 5
// items, one tojson) rendered from a ready envelope, against hand-written C++
// doing the same lookups and escaping; the whole per-event path (context,
// envelope, render) against hand-written code reading the Event itself; and a
// loop of 1000 items, where the render budget is checked at every step.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "connectors/context.hpp"
#include "events/event.hpp"
#include "util/json/writer.hpp"
#include "util/template/template_env.hpp"
#include "util/time/time.hpp"

namespace {

using namespace kavo;
using util::TemplateValue;

// Holds no template tags, so the engine copies it through unchanged. The newline at its end is its
// only one, and both padding_lines() and the hand-written renderers rely on this exact text.
const std::string kPadding =
    "This line is static text of the report, copied as it stands into every rendered "
    "output.\n";

std::string template_source() {
  std::string source =
      "kind={{ event.kind }} stream={{ event.stream_id }} corr={{ event.correlation_id }}\n"
      "source={{ event.source }} at={{ event.timestamp }}\n"
      "pipeline={{ event.pipeline }} message={{ event.inputs.message }}\n"
      "{% if event.inputs.priority == 'high' %}PRIORITY{% else %}normal{% endif %}\n"
      "{% for k, v in event.inputs | items %}{{ k }}={{ v }};{% endfor %}\n"
      "json={{ event.inputs | tojson }}\n";
  while (source.size() < 1024 - kPadding.size()) source += kPadding;
  return source;
}

// The quotes in `message` make the JSON escaping do real work, and `priority` takes the "high"
// branch. The correlation id differs from run to run, so the rendered texts are compared with each
// other and not with a stored text.
events::Event sample_event() {
  events::PipelineRequested payload{"triage",
                                    {{"message", "disk \"full\" on host-7"},
                                     {"priority", "high"},
                                     {"host", "host-7"},
                                     {"team", "ops"},
                                     {"ticket", "T-1234"}}};
  events::Event event = events::Event::create("pipeline-triage-1", payload, "webhook");
  event.correlation_id = util::Uuid::new_v4();
  event.timestamp = util::UtcTime{1740821400, 250000000};
  return event;
}

// Counts the padding in the finished source, so the hand-written renderers follow when the tags or
// the padding text change length. Matches cannot overlap, since the newline stands only at the end
// of kPadding; stepping on by one character therefore counts each line once.
std::size_t padding_lines() {
  const std::string source = template_source();
  std::size_t lines = 0;
  for (std::size_t at = source.find(kPadding); at != std::string::npos;
       at = source.find(kPadding, at + 1))
    ++lines;
  return lines;
}

// A missing key (null) or a value that is not text adds nothing.
void append_text_of(std::string& out, const TemplateValue* value) {
  if (value && value->as_text()) out += *value->as_text();
}

// The same text as the template, written by hand from the same envelope.
void hand_render(const TemplateValue& envelope, std::size_t padding, std::string& out) {
  // The envelope must hold `inputs` as a map whose values are all text; the loops below
  // dereference both without a check.
  const TemplateValue* inputs = envelope.find("inputs");
  out += "kind=";
  append_text_of(out, envelope.find("kind"));
  out += " stream=";
  append_text_of(out, envelope.find("stream_id"));
  out += " corr=";
  append_text_of(out, envelope.find("correlation_id"));
  out += "\nsource=";
  append_text_of(out, envelope.find("source"));
  out += " at=";
  append_text_of(out, envelope.find("timestamp"));
  out += "\npipeline=";
  append_text_of(out, envelope.find("pipeline"));
  out += " message=";
  append_text_of(out, inputs->find("message"));
  out += "\n";
  const TemplateValue* priority = inputs->find("priority");
  out += priority && priority->as_text() && *priority->as_text() == "high" ? "PRIORITY" : "normal";
  out += "\n";
  // Values go out raw here, so the message keeps its plain quotes: message=disk "full" on host-7;
  for (const auto& [key, value] : *inputs->as_map()) {
    out += key;
    out += '=';
    out += *value.as_text();
    out += ';';
  }
  // The same pairs as one JSON object without spaces, a comma before each pair but the first. Here
  // the message's quotes are escaped: "message":"disk \"full\" on host-7".
  out += "\njson={";
  bool first = true;
  for (const auto& [key, value] : *inputs->as_map()) {
    if (!first) out += ',';
    first = false;
    util::append_json_string(out, key);
    out += ':';
    util::append_json_string(out, *value.as_text());
  }
  out += "}\n";
  for (std::size_t i = 0; i < padding; ++i) out += kPadding;
  out.pop_back();  // the template's final newline is dropped
}

// The same text straight from the Event, without context or envelope.
void hand_render_event(const events::Event& event, std::size_t padding, std::string& out) {
  // The event must carry a PipelineRequested payload, because the pointer is dereferenced
  // unchecked.
  const auto& payload = *event.kind.get_if<events::PipelineRequested>();
  out += "kind=";
  out += event.kind.kind_tag();
  out += " stream=";
  out += event.stream_id;
  out += " corr=";
  // The sample event has an id, so the comparison in Fixture does not reach the "none" branch.
  if (event.correlation_id)
    event.correlation_id->append_to(out);
  else
    out += "none";
  out += "\nsource=";
  out += event.source;
  out += " at=";
  // The suffix has to give the same timestamp text as the envelope does, or Fixture aborts.
  util::append_rfc3339(out, event.timestamp, util::UtcSuffix::NumericUtc);
  out += "\npipeline=";
  out += payload.pipeline;
  out += " message=";
  if (auto it = payload.inputs.find("message"); it != payload.inputs.end()) out += it->second;
  out += "\n";
  auto priority = payload.inputs.find("priority");
  out += priority != payload.inputs.end() && priority->second == "high" ? "PRIORITY" : "normal";
  out += "\n";
  for (const auto& [key, value] : payload.inputs) {
    out += key;
    out += '=';
    out += value;
    out += ';';
  }
  out += "\njson={";
  bool first = true;
  for (const auto& [key, value] : payload.inputs) {
    if (!first) out += ',';
    first = false;
    util::append_json_string(out, key);
    out += ':';
    util::append_json_string(out, value);
  }
  out += "}\n";
  for (std::size_t i = 0; i < padding; ++i) out += kPadding;
  // Drops the newline of the last padding line, as hand_render does, to match the engine's output.
  out.pop_back();
}

// Prepares the template, the event and its context once, and proves before any timing that the
// engine and both hand-written renderers give the same text. A change to the template must be
// repeated in both renderers, or the program aborts here.
struct Fixture {
  Fixture() {
    if (!env.add("body", template_source())) std::abort();
    event = sample_event();
    // The envelope sits under the key "event" because the template names every value as
    // event.something.
    context = TemplateValue(TemplateValue::Map{
        {"event", connectors::event_envelope(connectors::event_template_context(event))}});
    padding = padding_lines();
    std::string by_hand;
    hand_render(*context.find("event"), padding, by_hand);
    std::string from_event;
    hand_render_event(event, padding, from_event);
    const std::string rendered = env.render("body", context).value();
    if (rendered != by_hand || rendered != from_event) {
      std::fprintf(stderr, "rendered texts differ:\n%s\n---\n%s\n", rendered.c_str(),
                   by_hand.c_str());
      std::abort();
    }
  }
  util::TemplateEnv env;
  events::Event event;
  TemplateValue context;
  std::size_t padding = 0;
};

// Built on the first call. The benchmarks call it ahead of their timed loop, so neither the setup
// nor the comparison is measured.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_RenderEnvelope_Engine(benchmark::State& state) {
  const auto& f = fixture();
  // Kept outside the loop: clear() leaves the capacity in place, so later rounds measure rendering
  // and not the growth of the string.
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!f.env.render_into("body", f.context, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RenderEnvelope_Engine);

void BM_RenderEnvelope_HandWritten(benchmark::State& state) {
  const auto& f = fixture();
  // Looked up once, outside the timing; the lookups inside the envelope are part of each round.
  const TemplateValue& envelope = *f.context.find("event");
  std::string out;
  for (auto _ : state) {
    out.clear();
    hand_render(envelope, f.padding, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RenderEnvelope_HandWritten);

void BM_PerEvent_Engine(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto rendered = connectors::render_event_template(f.env, "body",
                                                      connectors::event_template_context(f.event));
    benchmark::DoNotOptimize(rendered);
  }
}
BENCHMARK(BM_PerEvent_Engine);

void BM_PerEvent_HandWritten(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    // A new string each round, so its allocations count, as the engine's path also produces a new
    // result per event.
    std::string out;
    hand_render_event(f.event, f.padding, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PerEvent_HandWritten);

// Where the budget is checked most often: a loop of 1000 short items, each
// printed between two texts, against the same text written by hand.
struct LoopFixture {
  LoopFixture() {
    if (!env.add("body", "{% for x in event.items %}<{{ x }}>{% endfor %}")) std::abort();
    TemplateValue::List items;
    // Items item-0 to item-999 render as <item-0><item-1> and so on, 9890 bytes in all.
    for (int i = 0; i < 1000; ++i) items.emplace_back("item-" + std::to_string(i));
    context = TemplateValue(TemplateValue::Map{
        {"event", TemplateValue(TemplateValue::Map{{"items", TemplateValue(std::move(items))}})}});
  }
  util::TemplateEnv env;
  TemplateValue context;
};

const LoopFixture& loop_fixture() {
  static const LoopFixture f;
  return f;
}

void BM_Loop_Engine(benchmark::State& state) {
  const auto& f = loop_fixture();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!f.env.render_into("body", f.context, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Loop_Engine);

void BM_Loop_HandWritten(benchmark::State& state) {
  const auto& f = loop_fixture();
  // Only the walk over the items is timed, not the two lookups. Nothing compares this text with
  // the engine's, so a change to the loop template has to be repeated here by hand.
  const TemplateValue::List& items = *f.context.find("event")->find("items")->as_list();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto& item : items) {
      out += '<';
      out += *item.as_text();
      out += '>';
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Loop_HandWritten);

}  // namespace

BENCHMARK_MAIN();
