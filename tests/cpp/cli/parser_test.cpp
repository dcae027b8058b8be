/*
 * Checks how command lines become records, and what is reported when they do not. Most cases are
 * rows in a table: the line is split into words, parsed, and compared either with the JSON form of
 * the record or with a status and the first line of the text. A parse without a record is not
 * always a failure, since help and version texts arrive the same way with status 0. The last test
 * compares the command tree with the record fields, so a change to a command's arguments has to be
 * made on both sides.
 */
#include "cli/parser.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../../support/cli_json.hpp"
#include "cli/command_tree.hpp"
#include "cli/record_binding.hpp"

namespace kavo::cli {
namespace {

// Splits on whitespace without any quoting, so a table row cannot express an argument that
// contains a space or is empty. An empty option value is still reachable through the form
// "--limit=", and arguments with spaces are built by hand.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Text without a newline is returned whole, because find then yields npos and substr takes
// everything.
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// The JSON is compared as exact text, so the rows fix field order and defaults too, such as a
// limit of 50 for events and 100 for the poll interval. Changing a default or adding a field means
// updating each row of that command.
TEST(ParseCommandLine, RecordsOfAcceptedCommandLines) {
  struct Case {
    std::string argv;
    std::string json;
  };
  // The rows cover the spellings of a value: "-l10" attached, "-vs st" as a flag grouped with an
  // option that takes the next word, "--input=c=" split at the first equals sign only, and "+7"
  // read as 7. The scope "everything" is passed through unchecked, so the parser does not validate
  // that name.
  const Case cases[] = {
      {"kavo --no-venv run main",
       R"({"no_venv":true,"command":"run","args":{"pipeline":"main","inputs":[],"approval":null,"callback_url":null,"dir":null}})"},
      {"kavo run main --no-venv -i a=1 -i b=2=3 --input=c= --approval=terminal -d rel/dir",
       R"({"no_venv":true,"command":"run","args":{"pipeline":"main","inputs":["a=1","b=2=3","c="],"approval":"terminal","callback_url":null,"dir":"rel/dir"}})"},
      {"kavo events",
       R"({"no_venv":false,"command":"events","args":{"stream":null,"kind":null,"limit":50,"raw":false,"verbose":false,"dir":null}})"},
      {"kavo events -l10 -vs st --kind=k --raw",
       R"({"no_venv":false,"command":"events","args":{"stream":"st","kind":"k","limit":10,"raw":true,"verbose":true,"dir":null}})"},
      {"kavo runs --limit +7 -p x",
       R"({"no_venv":false,"command":"runs","args":{"pipeline":"x","limit":7,"raw":false,"dir":null}})"},
      {"kavo serve",
       R"({"no_venv":false,"command":"serve","args":{"pipelines":[],"all":false,"poll_interval_ms":100,"approval":null,"callback_url":null,"dir":null}})"},
      {"kavo serve a b --poll-interval-ms 9223372036854",
       R"({"no_venv":false,"command":"serve","args":{"pipelines":["a","b"],"all":false,"poll_interval_ms":9223372036854,"approval":null,"callback_url":null,"dir":null}})"},
      {"kavo resume s1 --from-step b --dry-run",
       R"({"no_venv":false,"command":"resume","args":{"stream":"s1","from_step":"b","dry_run":true,"approval":null,"callback_url":null,"dir":null}})"},
      {"kavo mcp probe fs -- npx -y pkg",
       R"({"no_venv":false,"command":"mcp probe","args":{"name":"fs","env":[],"init_timeout_secs":15,"call_timeout_secs":30,"command":["npx","-y","pkg"]}})"},
      // From the second positional on, everything belongs to the server's command.
      {"kavo mcp probe --env A=1 fs node --env B -h --no-venv",
       R"({"no_venv":false,"command":"mcp probe","args":{"name":"fs","env":["A=1"],"init_timeout_secs":15,"call_timeout_secs":30,"command":["node","--env","B","-h","--no-venv"]}})"},
      {"kavo mcp probe fs",
       R"({"no_venv":false,"command":"mcp probe","args":{"name":"fs","env":[],"init_timeout_secs":15,"call_timeout_secs":30,"command":[]}})"},
      {"kavo mcp serve --no-venv --include a* --include b --observability-scope everything",
       R"({"no_venv":true,"command":"mcp serve","args":{"include":["a*","b"],"exclude":[],"dir":null,"expose_observability":false,"observability_scope":"everything"}})"},
      {"kavo schema --all project",
       R"({"no_venv":false,"command":"schema","args":{"kind":"project","all":true}})"},
      {"kavo init -n demo --example telegram",
       R"({"no_venv":false,"command":"init","args":{"name":"demo","example":"telegram"}})"},
      // After "--" nothing is an option, so a hyphen-led pipeline name is possible.
      {"kavo run -- -odd",
       R"({"no_venv":false,"command":"run","args":{"pipeline":"-odd","inputs":[],"approval":null,"callback_url":null,"dir":null}})"},
      {"kavo run - --dir=-x",
       R"({"no_venv":false,"command":"run","args":{"pipeline":"-","inputs":[],"approval":null,"callback_url":null,"dir":"-x"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv);
    auto parsed = parse_command_line(words(c.argv));
    // A rejected line prints its error text and ends the test here, before the record is
    // dereferenced.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(test_support::cli_json(*parsed), c.json);
  }
}

// The error side carries whatever is to be printed plus the exit status: 0 for help or a version
// that was asked for, 2 for a line that cannot be run.
TEST(ParseCommandLine, OutcomesInsteadOfRecords) {
  struct Case {
    std::string argv;
    int status;
    std::string first_line;
  };
  // The first line of the root help, shared by the rows that show it: with status 0 when help is
  // requested, with 2 when "kavo" is given nothing at all.
  const std::string about =
      "Event-sourced agent engine with boundary contracts, hash-chain audit, and declarative "
      "pipelines";
  // Neighbouring rows mark boundaries. A bare "kavo" shows help, but adding --no-venv makes it a
  // missing-subcommand error. The version flag works at the root only. The short help of fetch
  // lacks the final period that --help and "help fetch" print. The poll interval is accepted up to
  // 9223372036854 and refused one higher, while the limit is refused at 2 to the power 64.
  const Case cases[] = {
      {"kavo", 2, about},
      {"/usr/local/bin/kavo --help", 0, about},
      {"kavo -h", 0, about},
      {"kavo help", 0, about},
      {"kavo mcp", 2, "MCP server utilities (probe a server, inspect tools)"},
      {"kavo --version", 0, "kavo 0.9.0"},
      {"/opt/venv/bin/kavo -V", 0, "kavo 0.9.0"},
      {"kavo run --version", 2, "error: unexpected argument '--version' found"},
      {"kavo events -V", 2, "error: unexpected argument '-V' found"},
      {"kavo --no-venv", 2, "error: 'kavo' requires a subcommand but one was not provided"},
      {"kavo mcp --no-venv", 2, "error: 'kavo mcp' requires a subcommand but one was not provided"},
      {"kavo nope", 2, "error: unrecognized subcommand 'nope'"},
      {"kavo run", 2, "error: the following required arguments were not provided: <PIPELINE>"},
      {"kavo resume", 2,
       "error: the following required arguments were not provided: --from-step <FROM_STEP>, "
       "<STREAM>"},
      {"kavo resume s", 2,
       "error: the following required arguments were not provided: --from-step <FROM_STEP>"},
      {"kavo mcp probe", 2, "error: the following required arguments were not provided: <NAME>"},
      {"kavo serve --all a", 2, "error: the argument '--all' cannot be used with '[PIPELINES]...'"},
      {"kavo events --limit -1", 2,
       "error: invalid value '-1' for '--limit <LIMIT>': a negative value is not accepted"},
      {"kavo serve --poll-interval-ms -1", 2,
       "error: invalid value '-1' for '--poll-interval-ms <POLL_INTERVAL_MS>': a negative value "
       "is not accepted"},
      {"kavo runs -l -20", 2,
       "error: invalid value '-20' for '--limit <LIMIT>': a negative value is not accepted"},
      {"kavo runs --limit=-1", 2,
       "error: invalid value '-1' for '--limit <LIMIT>': a negative value is not accepted"},
      // Only a negative number: an option after a numeric one still reads as a missing value.
      {"kavo runs --limit --raw", 2,
       "error: a value is required for '--limit <LIMIT>' but none was supplied"},
      {"kavo events --limit", 2,
       "error: a value is required for '--limit <LIMIT>' but none was supplied"},
      {"kavo runs --limit x", 2,
       "error: invalid value 'x' for '--limit <LIMIT>': expected an unsigned decimal integer"},
      {"kavo runs --limit=", 2,
       "error: invalid value '' for '--limit <LIMIT>': expected an unsigned decimal integer"},
      {"kavo serve --poll-interval-ms 18446744073709551616", 2,
       "error: invalid value '18446744073709551616' for '--poll-interval-ms <POLL_INTERVAL_MS>': "
       "number too large (at most 9223372036854 ms)"},
      {"kavo serve --poll-interval-ms 9223372036855", 2,
       "error: invalid value '9223372036855' for '--poll-interval-ms <POLL_INTERVAL_MS>': "
       "number too large (at most 9223372036854 ms)"},
      {"kavo runs --limit 18446744073709551616", 2,
       "error: invalid value '18446744073709551616' for '--limit <LIMIT>': number too large"},
      {"kavo runs -l 5 -l 6", 2,
       "error: the argument '--limit <LIMIT>' cannot be used multiple times"},
      {"kavo --no-venv run x --no-venv", 2,
       "error: the argument '--no-venv' cannot be used multiple times"},
      {"kavo events --raw --raw", 2, "error: the argument '--raw' cannot be used multiple times"},
      {"kavo events --raw=yes", 2,
       "error: unexpected value 'yes' for '--raw' found; no more were expected"},
      {"kavo run a b", 2, "error: unexpected argument 'b' found"},
      {"kavo run a --bogus=1", 2, "error: unexpected argument '--bogus' found"},
      {"kavo events -x", 2, "error: unexpected argument '-x' found"},
      {"kavo -- run", 2, "error: unexpected argument 'run' found"},
      {"kavo run -h", 0, "Run a pipeline"},
      {"kavo fetch -h", 0, "Sync the project's `.venv` from `pyproject.toml` (wraps `uv sync`)"},
      {"kavo fetch --help", 0,
       "Sync the project's `.venv` from `pyproject.toml` (wraps `uv sync`)."},
      {"kavo help fetch", 0, "Sync the project's `.venv` from `pyproject.toml` (wraps `uv sync`)."},
      {"kavo help mcp probe", 0, "Spawn an MCP server, handshake, list its tools, and shut down."},
      {"kavo mcp help serve", 0,
       "Serve this project's pipelines as MCP tools over stdio (ADR-0033)."},
      {"kavo help run extra", 2, "error: unrecognized subcommand 'extra'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv);
    auto parsed = parse_command_line(words(c.argv));
    // The streamed record is evaluated only when the assertion fails, which is exactly when parsed
    // holds a value, so the dereference is valid.
    ASSERT_FALSE(parsed.has_value()) << test_support::cli_json(*parsed);
    EXPECT_EQ(parsed.error().status, c.status);
    // Only the first line is compared, so the tables need not repeat whole help pages. The final
    // newline is checked separately because the text is meant to be printed as it is.
    EXPECT_EQ(first_line(parsed.error().text), c.first_line);
    EXPECT_TRUE(parsed.error().text.ends_with('\n'));
  }
}

// The one error compared in full: message, usage line and hint, separated by blank lines. The
// usage names the program without its directory and shows the whole command path, and the accepted
// --dry-run leaves no trace in it.
TEST(ParseCommandLine, ErrorNamesTheUsageOfItsCommand) {
  auto parsed = parse_command_line(words("/some/where/kavo resume s --dry-run"));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().text,
            "error: the following required arguments were not provided: --from-step "
            "<FROM_STEP>\n\n"
            "Usage: kavo resume [OPTIONS] --from-step <FROM_STEP> <STREAM>\n\n"
            "For more information, try '--help'.\n");
}

// Without even a program name there is nothing to take the usage name from, so it comes from the
// command tree. The outcome is help with status 2, as for a bare "kavo".
TEST(ParseCommandLine, EmptyVectorShowsHelpUnderTheTreeName) {
  auto parsed = parse_command_line({});
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().status, 2);
  EXPECT_NE(parsed.error().text.find("Usage: kavo [OPTIONS] <COMMAND>\n"), std::string::npos);
}

TEST(ParseCommandLine, ValuesMayHoldAnyBytes) {
  // Built by hand because words would break the values at their spaces. The byte 0xff is not valid
  // UTF-8, so the test compares the record's fields directly instead of going through JSON text.
  const std::vector<std::string> argv = {"kavo",         "run", "p\xff",         "-i",
                                         "k=\xc3\xa9 x", "-d",  "dir with space"};
  auto parsed = parse_command_line(argv);
  ASSERT_TRUE(parsed.has_value());
  const auto& run = std::get<cli::Run>(parsed->command);
  EXPECT_EQ(run.pipeline, "p\xff");
  EXPECT_EQ(run.inputs, std::vector<std::string>{"k=\xc3\xa9 x"});
  EXPECT_EQ(run.dir, std::filesystem::path("dir with space"));
}

// Each record lists exactly the fields its command declares, in the same order.
TEST(CommandRecords, MatchTheCommandTree) {
  const CommandSpec& root = command_tree();
  // The indices double as the address of a record: {i} for a plain command and {i, j} for a
  // command inside a group, such as "mcp probe". The order of subcommands in the tree must
  // therefore match the order that record_field_names assumes.
  for (std::size_t i = 0; i < root.subcommands.size(); ++i) {
    const CommandSpec& command = root.subcommands[i];
    const auto check = [](const CommandSpec& spec, std::vector<std::size_t> path) {
      SCOPED_TRACE(std::string(spec.name));
      // Vectors are compared element by element, so a field that is present but in a different
      // position fails as well.
      std::vector<std::string_view> fields;
      for (const ArgSpec& arg : spec.args) fields.push_back(arg.field);
      EXPECT_EQ(record_field_names(path), fields);
    };
    // A group is not a command of its own and has no record, so only its children are checked. The
    // walk goes exactly two levels deep.
    if (command.has_subcommands()) {
      for (std::size_t j = 0; j < command.subcommands.size(); ++j) {
        check(command.subcommands[j], {i, j});
      }
    } else {
      check(command, {i});
    }
  }
}

}  // namespace
}  // namespace kavo::cli
