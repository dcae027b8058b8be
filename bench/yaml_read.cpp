// Reading a 2 MB project.yml-shaped document through the YAML layer and the
// record reader, against libyaml's bare event loop over the same bytes.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <cstdlib>
#include <string>

#include "config/project_reader.hpp"
#include "util/yaml/document.hpp"

namespace {

// Variables, MCP servers with environments, and plugin entries with nested
// values, repeated until the text reaches `target` bytes.
std::string project_document(std::size_t target) {
  // The fixed head holds scalars, nested maps and a flow list once; only the three sections below
  // grow.
  std::string text =
      "name: bench\nversion: 0.10\nllm:\n  provider: openai\n  model: gpt\n  api_key: k\n"
      "defaults:\n  timeout_secs: 60\n  max_iterations: 25\npolicy:\n  enabled: true\n"
      "  allow: [\"ls *\", \"cat *\"]\nruntime:\n  shell:\n    max_sessions: 8\n";
  // Each section grows in its own string, so its key stands once in the document however many
  // entries follow.
  std::string variables = "variables:\n";
  std::string servers = "mcp_servers:\n";
  std::string connectors = "connectors:\n";
  // The size is checked before a round, so the text ends at or just past `target`, by less than
  // one round's three entries. A target smaller than the head gives the head and three keys
  // without entries.
  for (int i = 0; text.size() + variables.size() + servers.size() + connectors.size() < target;
       ++i) {
    std::string n = std::to_string(i);
    // The counter keeps keys and names unique: round 7 adds `var_7: "value number 7"`, `server_7`
    // and `poll_7`.
    variables += "  var_" + n + ": \"value number " + n + "\"\n";
    servers += "  - name: server_" + n + "\n    command: [npx, -y, \"@example/server-" + n +
               "\", --port, " + n + "]\n    env:\n      TOKEN: secret-" + n +
               "\n      MODE: fast\n    allow: [read, list]\n    requires_approval: false\n"
               "    restart:\n      max_restarts: 3\n      backoff_secs: [1, 2, 4]\n";
    connectors +=
        "  - type: http_poll\n    name: poll_" + n +
        "\n    url: https://api.example.com/items?page=" + n +
        "\n    interval_secs: 30\n    headers: {Accept: application/json, X-Id: '" + n +
        "'}\n    emit:\n      pipeline: main\n      inputs: {item: \"{{ event.content }}\", "
        "count: 10, ratio: 0.5, on: true}\n";
  }
  return text + variables + servers + connectors;
}

const std::string& document() {
  // Built on the first call and shared by the benchmarks, which call this before their timing
  // loop, so generating the text is not measured.
  static const std::string text = project_document(2 * 1024 * 1024);
  return text;
}

void BM_LibyamlEventLoop(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    // libyaml reads from the caller's buffer and does not copy it, so `text` must outlive the
    // parser.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    std::size_t events = 0;
    for (;;) {
      yaml_event_t event;
      // A parse error ends the whole run, so no figure is reported for a document read only in
      // part.
      if (!yaml_parser_parse(&parser, &event)) std::abort();
      // The type is read before the delete, which clears the event. Each event owns its own memory
      // and must be released before the next one is parsed.
      bool done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
      ++events;
      if (done) break;
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  // Throughput counts the whole text once per iteration: 10 iterations over 2 MiB report a little
  // over 20 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibyamlEventLoop)->Unit(benchmark::kMillisecond);

void BM_ComposeDocument(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // The result lives inside the loop body, so freeing it is part of the measured time, as it is
    // for the parser above.
    auto doc = kavo::util::YamlDocument::parse(text);
    if (!doc) std::abort();
    benchmark::DoNotOptimize(doc->node_count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ComposeDocument)->Unit(benchmark::kMillisecond);

void BM_ReadProjectConfig(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto project = kavo::config::parse_project_config(text);
    if (!project) std::abort();
    // Using a value from the result keeps the compiler from dropping the read as unused.
    benchmark::DoNotOptimize(project->mcp_servers.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadProjectConfig)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
