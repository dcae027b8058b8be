/*
 * Feeds small YAML texts to parse_project_config and pins what comes back: the exact error text
 * with its path and position, or the fields of the record. Most tests are tables of Case rows that
 * go one by one through run(), so a new rule usually needs only a new row. The nesting and alias
 * expansion tests call the parser directly, because they also compare the error's kind, mark or
 * source span, which run() doesn't look at. The tests share no state, and each text is parsed from
 * scratch.
 */
#include "config/project_reader.hpp"
#include "config/config_error.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kavo::config {
namespace {

using Check = std::function<void(const ProjectConfig&)>;

// A row normally fills in one of the last two members. With neither, run() only requires that the
// text loads; with both, the error is compared and the check never runs.
struct Case {
  const char* label;
  std::string yaml;
  // Either the full reader message ("<path>: <message> at line L column C") ...
  const char* error = nullptr;
  // ... or a check of the record read.
  Check check = nullptr;
};

// A failed ASSERT here leaves only this call, so the table loop in the calling test still goes on
// to its remaining rows.
void run(const Case& c) {
  // Adds the row's label to any failure below, including failures inside the check lambda. Without
  // it a failure would show a line in this shared function but not the row that caused it.
  SCOPED_TRACE(c.label);
  auto result = parse_project_config(c.yaml);
  if (c.error) {
    ASSERT_FALSE(result) << "expected an error";
    // The whole text is compared, so a changed path, wording, line or column fails the row.
    // Positions count from 1: in `name: [a]` the bracket follows six characters and is reported at
    // column 7.
    EXPECT_EQ(result.error().to_string(), c.error);
    return;
  }
  ASSERT_TRUE(result) << result.error().to_string();
  // The record lives in `result` until run() returns, so a check may hold references into it but
  // must not keep them longer.
  if (c.check) c.check(*result);
}

// Pins three rules side by side: unknown keys are skipped with their whole value, a repeated known
// key is an error placed at the second occurrence, and a missing `name` is reported at the start
// of the document, even when the file is empty or holds only comments.
TEST(ProjectReader, DefaultsAndShapes) {
  const Case cases[] = {
      {"only name gives every default", "name: demo\n", nullptr,
       [](const ProjectConfig& p) {
         EXPECT_EQ(p.name, "demo");
         EXPECT_FALSE(p.schema_version);
         EXPECT_FALSE(p.version);
         EXPECT_TRUE(p.variables.empty());
         EXPECT_FALSE(p.llm);
         EXPECT_EQ(p.defaults, DefaultsConfig{});
         // The comparison with DefaultsConfig{} would still hold if a built-in default changed,
         // since both sides would change together. These literals pin the values 30 and 10
         // themselves.
         EXPECT_EQ(p.defaults.timeout_secs, 30u);
         EXPECT_EQ(p.defaults.max_iterations, 10u);
         EXPECT_EQ(p.policy, PolicyConfig{});
         EXPECT_EQ(p.contracts, ContractsConfig{});
         EXPECT_FALSE(p.runtime);
         EXPECT_FALSE(p.services);
         EXPECT_TRUE(p.mcp_servers.empty() && p.connectors.empty() && p.outputs.empty() &&
                     p.approvals.empty());
         EXPECT_FALSE(p.default_approval_channel);
         EXPECT_FALSE(p.store);
       }},
      {"empty file", "", "missing field `name` at line 1 column 1"},
      {"comments only", "# nothing here\n\n# still nothing\n",
       "missing field `name` at line 1 column 1"},
      {"root is a list", "- name: x\n",
       "invalid type: sequence, expected struct ProjectConfig at line 1 column 1"},
      {"root is a scalar", "hello\n",
       "invalid type: string \"hello\", expected struct ProjectConfig at line 1 column 1"},
      {"misspelled key skipped", "name: a\nmcp_server:\n  - name: x\n", nullptr,
       [](const ProjectConfig& p) { EXPECT_TRUE(p.mcp_servers.empty()); }},
      {"unknown nested value skipped whole", "extra: {a: [1, {b: 2}]}\nname: a\nother: [x]\n",
       nullptr, [](const ProjectConfig& p) { EXPECT_EQ(p.name, "a"); }},
      {"capitalised key is unknown", "name: a\npolicy:\n  Enabled: true\n", nullptr,
       [](const ProjectConfig& p) { EXPECT_FALSE(p.policy.enabled); }},
      {"name twice", "name: a\nname: a\n", "duplicate field `name` at line 2 column 1"},
      {"allow twice", "name: a\npolicy:\n  allow: [x]\n  allow: [y]\n",
       "policy: duplicate field `allow` at line 4 column 3"},
      {"texts as written", "name: 42\nversion: 0.10\nschema_version: ~\n", nullptr,
       [](const ProjectConfig& p) {
         EXPECT_EQ(p.name, "42");
         // A version must stay the text that was written. Read as a number first, 0.10 would come
         // back as 0.1.
         EXPECT_EQ(p.version, "0.10");
         // For an optional text a plain tilde means absent, which differs from the required `name`
         // in the next row.
         EXPECT_FALSE(p.schema_version);
       }},
      {"text takes tilde, true and empty as written", "name: ~\nllm: {provider: true, model: }\n",
       nullptr,
       [](const ProjectConfig& p) {
         // A required text has no absent state, so the tilde is kept as the one-character text
         // "~". In the same way `true` stays text, and a key with nothing after it gives the empty
         // string.
         EXPECT_EQ(p.name, "~");
         EXPECT_EQ(p.llm->provider, "true");
         EXPECT_EQ(p.llm->model, "");
       }},
      {"quoted null is text", "name: a\nstore: \"null\"\nversion: null\n", nullptr,
       [](const ProjectConfig& p) {
         // Quotes decide the outcome: "null" in quotes is a four-letter text, while the plain null
         // given to `version` leaves that field absent.
         EXPECT_EQ(p.store, "null");
         EXPECT_FALSE(p.version);
       }},
      {"text refuses a sequence", "name: [a]\n",
       "name: invalid type: sequence, expected a string at line 1 column 7"},
      {"key that is a mapping", "name: a\n? {x: 1}\n: 2\n",
       "invalid type: map, expected field identifier at line 2 column 3"},
  };
  for (const Case& c : cases) run(c);
}

// Two kinds of members behave differently here. An optional record such as `llm` is absent for an
// empty value, a tilde or null. A plain record such as `defaults` takes its default for an empty
// value but refuses a tilde or null as a unit value.
TEST(ProjectReader, OptionalAndPlainMembers) {
  const Case cases[] = {
      {"optional records absent when empty, tilde or null",
       "name: a\nllm:\nruntime: ~\nservices: NULL\n", nullptr,
       [](const ProjectConfig& p) {
         EXPECT_FALSE(p.llm);
         EXPECT_FALSE(p.runtime);
         EXPECT_FALSE(p.services);
       }},
      {"empty defaults is the default record", "name: a\ndefaults:\ncontracts:\n", nullptr,
       [](const ProjectConfig& p) {
         EXPECT_EQ(p.defaults, DefaultsConfig{});
         EXPECT_EQ(p.contracts, ContractsConfig{});
       }},
      {"defaults as tilde", "name: a\ndefaults: ~\n",
       "defaults: invalid type: unit value, expected struct DefaultsConfig at line 2 column 11"},
      {"policy as null", "name: a\npolicy: null\n",
       "policy: invalid type: unit value, expected struct PolicyConfig at line 2 column 9"},
      {"defaults keep independent defaults", "name: a\ndefaults:\n  max_iterations: 25\n", nullptr,
       [](const ProjectConfig& p) {
         // Setting one field must not disturb its neighbour: max_iterations becomes 25 while
         // timeout_secs keeps its default of 30.
         EXPECT_EQ(p.defaults.timeout_secs, 30u);
         EXPECT_EQ(p.defaults.max_iterations, 25u);
       }},
      {"quoted integer refused", "name: a\ndefaults:\n  timeout_secs: \"30\"\n",
       "defaults.timeout_secs: invalid type: string \"30\", expected u64 at line 3 column 17"},
      {"negative integer refused", "name: a\ndefaults: {timeout_secs: -1}\n",
       "defaults.timeout_secs: invalid value: integer `-1`, expected u64 at line 2 column 26"},
      {"float refused for an integer", "name: a\ndefaults: {max_iterations: 1.5}\n",
       "defaults.max_iterations: invalid type: floating point `1.5`, expected usize at line 2 "
       "column 28"},
      {"yes is not a boolean", "name: a\npolicy: {enabled: yes}\n",
       "policy.enabled: invalid type: string \"yes\", expected a boolean at line 2 column 19"},
      {"quoted true is not a boolean", "name: a\npolicy: {enabled: 'true'}\n",
       "policy.enabled: invalid type: string \"true\", expected a boolean at line 2 column 19"},
      {"capitalised booleans",
       "name: a\npolicy: {enabled: TRUE}\nruntime: {shell: {interactive: True}}\n", nullptr,
       [](const ProjectConfig& p) {
         EXPECT_TRUE(p.policy.enabled);
         EXPECT_TRUE(p.runtime->shell.interactive);
       }},
      {"octal and hex integers, 010 is ten",
       "name: a\ndefaults: {timeout_secs: 010, max_iterations: 0x1F}\ncontracts: {rate_limit: "
       "{shell_commands_per_minute: 0o17}}\n",
       nullptr,
       [](const ProjectConfig& p) {
         // A leading zero alone doesn't mean octal, so 010 is ten. Hex needs 0x, where 0x1F is 16
         // + 15 = 31, and octal needs 0o, where 0o17 is 8 + 7 = 15.
         EXPECT_EQ(p.defaults.timeout_secs, 10u);
         EXPECT_EQ(p.defaults.max_iterations, 31u);
         EXPECT_EQ(p.contracts.rate_limit.shell_commands_per_minute, 15u);
       }},
      {"u32 upper bound accepted",
       "name: a\ncontracts:\n  rate_limit:\n    web_requests_per_minute: 4294967295\n", nullptr,
       [](const ProjectConfig& p) {
         // 4294967295 is 2^32 - 1, the largest u32. The next row adds one and gets an invalid
         // value. One past the u64 range fails differently: 2^64 no longer fits an integer, is
         // typed as a float, and so is reported as an invalid type.
         EXPECT_EQ(p.contracts.rate_limit.web_requests_per_minute, 4294967295u);
       }},
      {"u32 one past the bound",
       "name: a\ncontracts:\n  rate_limit:\n    web_requests_per_minute: 4294967296\n",
       "contracts.rate_limit.web_requests_per_minute: invalid value: integer `4294967296`, "
       "expected u32 at line 4 column 30"},
      {"u64 beyond range is a float", "name: a\ndefaults: {timeout_secs: 18446744073709551616}\n",
       "defaults.timeout_secs: invalid type: floating point `18446744073709551616.0`, expected u64 "
       "at line 2 column 26"},
      {"runtime context partial",
       "name: a\nruntime:\n  context:\n    forget_after_turns: 12\n  context_window: {x: 1}\n",
       nullptr,
       [](const ProjectConfig& p) {
         // Stops this check before the dereferences below if the optional record is absent.
         ASSERT_TRUE(p.runtime);
         // `shell` isn't mentioned in the text, so it must equal the default record. The unknown
         // `context_window` key beside `context` must not affect either one.
         EXPECT_EQ(p.runtime->shell, ShellConfig{});
         EXPECT_EQ(p.runtime->context.observation_window, 10u);
         EXPECT_EQ(p.runtime->context.soft_cap_chars, 400000u);
         EXPECT_EQ(p.runtime->context.hard_cap_chars, 600000u);
         EXPECT_EQ(p.runtime->context.min_tail_turns, 4u);
         EXPECT_EQ(p.runtime->context.forget_after_turns, 12u);
       }},
      {"forget_after_turns null forms",
       "name: a\nruntime:\n  shell:\n  context: {forget_after_turns: ~}\n", nullptr,
       [](const ProjectConfig& p) {
         // The tilde leaves this optional number absent, whereas the quoted "12" in the last row
         // is an error: quoting makes it a string, and strings aren't converted to numbers.
         EXPECT_FALSE(p.runtime->context.forget_after_turns);
         EXPECT_EQ(p.runtime->shell.shell_path, "/bin/bash");
         EXPECT_EQ(p.runtime->shell.max_sessions, 32u);
         EXPECT_EQ(p.runtime->shell.idle_timeout_seconds, 600u);
       }},
      {"forget_after_turns quoted", "name: a\nruntime: {context: {forget_after_turns: \"12\"}}\n",
       "runtime.context.forget_after_turns: invalid type: string \"12\", expected usize at line 2 "
       "column 41"},
  };
  for (const Case& c : cases) run(c);
}

TEST(ProjectReader, NestedRecords) {
  const Case cases[] = {
      {"llm with only model", "name: a\nllm:\n  model: m\n",
       "llm: missing field `provider` at line 3 column 3"},
      {"llm with neither", "name: a\nllm:\n  temperature: 0.1\n",
       "llm: missing field `provider` at line 3 column 3"},
      {"llm full, unknown key skipped",
       "name: a\nllm:\n  provider: nobody\n  model: m\n  base_url: http://x\n  api_key: k\n  "
       "temperature: 0.2\n",
       nullptr,
       [](const ProjectConfig& p) {
         // Any text is accepted as a provider at this stage; the reader doesn't compare it with a
         // list of names.
         EXPECT_EQ(p.llm->provider, "nobody");
         EXPECT_EQ(p.llm->base_url, "http://x");
         EXPECT_EQ(p.llm->api_key, "k");
       }},
      {"mcp_servers empty value", "name: a\nmcp_servers:\n", nullptr,
       [](const ProjectConfig& p) { EXPECT_TRUE(p.mcp_servers.empty()); }},
      {"mcp_servers tilde", "name: a\nmcp_servers: ~\n",
       "mcp_servers: invalid type: unit value, expected a sequence at line 2 column 14"},
      {"mcp server without command", "name: a\nmcp_servers:\n  - name: fs\n",
       "mcp_servers[0]: missing field `command` at line 3 column 5"},
      {"bare mcp entry", "name: a\nmcp_servers:\n  -\n",
       "mcp_servers[0]: missing field `name` at line 3 column 4"},
      {"mcp servers kept as written",
       "name: a\nmcp_servers:\n  - {name: fs, command: [], allow: [], deny: }\n  - name: fs\n    "
       "command: [srv, --x]\n    env: {A: 1, A: 2}\n    requires_approval: true\n    restart: {}\n"
       "    cwd: sub\n",
       nullptr,
       [](const ProjectConfig& p) {
         ASSERT_EQ(p.mcp_servers.size(), 2u);
         const auto& first = p.mcp_servers[0];
         // An empty list satisfies the required `command` field; only leaving the key out is an
         // error.
         EXPECT_TRUE(first.command.empty());
         // An empty list and an empty value must stay distinct: `allow: []` is present with no
         // entries, while `deny:` with nothing after it is absent.
         ASSERT_TRUE(first.allow);
         EXPECT_TRUE(first.allow->empty());
         EXPECT_FALSE(first.deny);
         EXPECT_FALSE(first.restart);
         const auto& second = p.mcp_servers[1];
         EXPECT_EQ(second.command, (std::vector<std::string>{"srv", "--x"}));
         // Text maps accept a repeated key and the later value wins, so A ends as "2". Record
         // fields are stricter and report a duplicate.
         EXPECT_EQ(second.env.at("A"), "2");
         EXPECT_EQ(second.requires_approval, true);
         // `restart: {}` is present with every field at its default, unlike the first server,
         // which has no `restart` key and so no record.
         ASSERT_TRUE(second.restart);
         EXPECT_EQ(*second.restart, McpRestartConfig{});
         EXPECT_EQ(second.cwd, "sub");
       }},
      {"restart limits",
       "name: a\nmcp_servers:\n  - name: s\n    command: [x]\n    restart:\n      max_restarts: "
       "4294967295\n      backoff_secs: [1, 2, 30]\n",
       nullptr,
       [](const ProjectConfig& p) {
         const auto& r = *p.mcp_servers[0].restart;
         EXPECT_EQ(r.max_restarts, 4294967295u);
         EXPECT_EQ(r.backoff_secs, (std::vector<std::uint64_t>{1, 2, 30}));
       }},
      {"max_restarts past u32",
       "name: a\nmcp_servers:\n  - name: s\n    command: [x]\n    restart: {max_restarts: "
       "4294967296}\n",
       "mcp_servers[0].restart.max_restarts: invalid value: integer `4294967296`, expected u32 at "
       "line 5 column 29"},
      {"text map value that is a mapping", "name: a\nvariables:\n  k: {x: 1}\n",
       "variables.k: invalid type: map, expected a string at line 3 column 6"},
      {"text map as tilde", "name: a\nvariables: ~\n",
       "variables: invalid type: unit value, expected a map at line 2 column 12"},
      {"variables repeat silently", "name: a\nvariables:\n  k: 1\n  k: 2\n", nullptr,
       [](const ProjectConfig& p) { EXPECT_EQ(p.variables.at("k"), "2"); }},
      {"langfuse missing secret", "name: a\nservices:\n  langfuse:\n    public_key: p\n",
       "services.langfuse: missing field `secret_key` at line 4 column 5"},
      {"langfuse defaults", "name: a\nservices:\n  langfuse: {public_key: p, secret_key: s}\n",
       nullptr,
       [](const ProjectConfig& p) {
         const auto& l = *p.services->langfuse;
         EXPECT_EQ(l.base_url, kDefaultLangfuseBaseUrl);
         EXPECT_EQ(l.batch_size, 10u);
         EXPECT_EQ(l.flush_interval_secs, 5u);
       }},
  };
  for (const Case& c : cases) run(c);
}

// Entries of `connectors` and `outputs` are kept as generic YAML values, so a bare word or a
// mapping without `type` loads. A key repeated inside an entry is still refused, unlike in the
// text maps.
TEST(ProjectReader, PluginEntriesAreTypedValues) {
  const Case cases[] = {
      {"scalar and type-less entries load",
       "name: a\nconnectors:\n  - just-a-word\n  - {schedule: x}\n", nullptr,
       [](const ProjectConfig& p) {
         ASSERT_EQ(p.connectors.size(), 2u);
         EXPECT_EQ(*p.connectors[0].as_string(), "just-a-word");
         EXPECT_TRUE(p.connectors[1].is_mapping());
       }},
      {"repeated key in an entry", "name: a\nconnectors:\n  - type: cron\n    type: cron\n",
       "connectors[0]: duplicate entry with key \"type\" at line 4 column 5"},
      {"typing table inside entries",
       "name: a\noutputs:\n  - {n: 010, h: 0x1F, o: 0o7, f: 1.5e3, i: -.inf, y: yes, t: True, z: "
       "~, q: "
       "'5', e: !env X}\n",
       nullptr,
       [](const ProjectConfig& p) {
         const util::YamlValue& v = p.outputs[0];
         // Untyped entries follow the same number rules as typed fields: 010 is 10 here too.
         EXPECT_EQ(*v.find("n")->as_int(), 10);
         EXPECT_EQ(*v.find("h")->as_int(), 31);
         EXPECT_EQ(*v.find("o")->as_int(), 7);
         EXPECT_EQ(*v.find("f")->as_float(), 1500.0);
         // Only spellings of true and false become booleans, so `yes` stays text while `True`
         // below is a boolean.
         EXPECT_EQ(*v.find("y")->as_string(), "yes");
         EXPECT_EQ(*v.find("t")->as_bool(), true);
         EXPECT_TRUE(v.find("z")->is_null());
         EXPECT_EQ(*v.find("q")->as_string(), "5");
         ASSERT_TRUE(v.find("e")->as_tagged());
         EXPECT_EQ(v.find("e")->as_tagged()->tag, "!env");
         // Covers what the lookups above leave out. JSON has no infinity, so -.inf turns into
         // null, a tagged value becomes an object with the tag as its single key, and 1500.0 keeps
         // its fraction and so stays a float.
         EXPECT_EQ(util::yaml_to_json(v).dump(),
                   R"({"e":{"!env":"X"},"f":1500.0,"h":31,"i":null,"n":10,"o":7,"q":"5","t":true,)"
                   R"("y":"yes","z":null})");
       }},
  };
  for (const Case& c : cases) run(c);
}

// Nested sequences under `connectors`: the root mapping and the list use two
// levels, so 126 more fit the budget of 128 and the 127th is the 129th level.
std::string nested_connectors(int depth) {
  return "name: a\nconnectors:\n  - " + std::string(depth, '[') + std::string(depth, ']') + "\n";
}

TEST(ProjectReader, NestingBudget) {
  EXPECT_TRUE(parse_project_config(nested_connectors(126)));
  auto too_deep = parse_project_config(nested_connectors(127));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind(), util::YamlError::Kind::RecursionLimit);
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded");
  // The mark counts from 0. The third line has four characters before its first bracket, so the
  // 127th bracket sits at column 4 + 126 = 130.
  EXPECT_EQ(too_deep.error().mark(), (util::YamlMark{2, 130}));

  // Unknown keys spend the budget as well.
  std::string skipped = "name: a\nextra: " + std::string(128, '[') + std::string(128, ']') + "\n";
  // The root mapping takes one level and the 128 brackets bring the total to 129, one over the
  // budget. Skipping a value therefore still has to count its depth.
  auto skipped_result = parse_project_config(skipped);
  ASSERT_FALSE(skipped_result);
  EXPECT_EQ(skipped_result.error().message(), "recursion limit exceeded");
}

TEST(ProjectReader, AliasesAndDocuments) {
  const Case cases[] = {
      {"alias to a record",
       "name: a\nx-server: &srv {name: fs, command: [run]}\nmcp_servers: [*srv, *srv]\n", nullptr,
       [](const ProjectConfig& p) {
         // The anchor is defined under a key the record doesn't know. Skipping that value must
         // still register the anchor, or both aliases would fail as unknown.
         ASSERT_EQ(p.mcp_servers.size(), 2u);
         EXPECT_EQ(p.mcp_servers[1].command, std::vector<std::string>{"run"});
       }},
      {"unknown alias", "name: *nope\n", "unknown anchor at line 1 column 7"},
      {"final separator with only a comment after it", "name: a\n---\n# end\n", nullptr,
       [](const ProjectConfig& p) { EXPECT_EQ(p.name, "a"); }},
      {"second document", "name: a\n---\nname: b\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"error in the document wins over a second document", "x: 1\n---\nname: b\n",
       "missing field `name` at line 1 column 1"},
  };
  for (const Case& c : cases) run(c);
}

// Each line holds nine aliases to the line before, so the expanded size grows about ninefold per
// line while the text stays short. Counting each list as one node, a has 10 nodes, b has 1 + 9 *
// 10 = 91 and c has 1 + 9 * 91 = 820.
TEST(ProjectReader, AliasExpansionBombRefused) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'j'; ++level) {
    std::string prev(1, static_cast<char>(level - 1));
    bomb += std::string(1, level) + ": &" + std::string(1, level) + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  // Supplies the required field, so a missing `name` can't be the reason for the refusal.
  bomb += "name: x\n";
  auto result = parse_project_config(bomb);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), util::YamlError::Kind::AliasBudget);
  // This message carries no line or column, so the position has to be checked through the span
  // below.
  EXPECT_EQ(result.error().to_string(), "repetition limit exceeded");
  // The span points at the alias that crossed the budget, not at the start:
  // the aliases up to line f stand for about 670 000 nodes, and the first *f
  // on line g adds about 600 000 more, past the budget of 1 000 000.
  const auto error = ConfigError::invalid_yaml("project.yml", bomb, result.error());
  const TextSpan span = error.get_if<ConfigError::InvalidYaml>()->span;
  // The search starts at line g, the first line that refers to f, and so finds its first alias.
  // The span covers one character, the asterisk.
  EXPECT_EQ(span, (TextSpan{bomb.find("*f", bomb.find("g:")), 1}));
}

}  // namespace
}  // namespace kavo::config
