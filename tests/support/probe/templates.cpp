// Probe commands of the outputs' template language.
#include <iostream>

#include "connectors/context.hpp"
#include "events/event_json_read.hpp"
#include "probe.hpp"
#include "util/template/template_env.hpp"

namespace kavo::probe {
namespace {

// Renders TEMPLATE_FILE (added as "body" to a fresh environment) for the event
// in EVENT_FILE (its JSON form); prints exactly the rendered text.
int template_render(std::span<const std::string> args) {
  constexpr std::string_view usage = "template-render TEMPLATE_FILE EVENT_FILE";
  if (args.size() != 2) return usage_error(usage);
  auto source = read_file(args[0]);
  if (!source) return fail(args[0] + ": " + source.error().message());
  auto event_text = read_file(args[1]);
  if (!event_text) return fail(args[1] + ": " + event_text.error().message());
  auto event = events::parse_event_json(*event_text);
  if (!event) return fail(event.error().display());
  const auto context = connectors::event_template_context(*event);
  util::TemplateEnv env;
  if (auto added = env.add("body", *source); !added)
    return fail("template: " + added.error().message());
  auto rendered = connectors::render_event_template(env, "body", context);
  if (!rendered) return fail("render: " + rendered.error());
  std::cout << *rendered << std::flush;
  return 0;
}

KAVO_PROBE_COMMAND("template-render", "template-render TEMPLATE_FILE EVENT_FILE", template_render);

}  // namespace
}  // namespace kavo::probe
