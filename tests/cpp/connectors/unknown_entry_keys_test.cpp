/*
 * Checks which keys of the connector and output entries are reported as unknown. Each case writes
 * the two sections as YAML lists, unknown_keys_section turns them into vectors of entries, and
 * unknown_entry_keys returns one path per unknown key. The expected lists tie down the paths,
 * their order and the keys that must stay unreported.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/factories.hpp"
#include "entry_yaml.hpp"

namespace kavo::connectors {
namespace {

using testing::entry_yaml;

// The entries of one section, written as a YAML list.
std::vector<util::YamlValue> unknown_keys_section(const char* yaml) {
  // An empty text stands for a section without entries. It returns before parsing because the
  // check below demands a sequence.
  if (yaml[0] == '\0') return {};
  const util::YamlValue list = entry_yaml(yaml);
  const util::YamlSequence* entries = list.as_sequence();
  // A fatal ASSERT cannot be used in a function that returns a value, so the test goes on after a
  // failure here and the next line has to handle the null pointer.
  EXPECT_NE(entries, nullptr) << yaml;
  // Returns a copy of the entries, because the pointer refers into list, which is destroyed on
  // return.
  return entries ? *entries : std::vector<util::YamlValue>{};
}

// A path is the section name, the entry's zero-based index and then the nested keys, as in
// connectors[0].auth.tokn.
struct UnknownEntryKeysCase {
  const char* what;
  const char* connectors;
  const char* outputs;
  std::vector<std::string> keys;
};

TEST(UnknownEntryKeys, NamesEveryKeyNoRecordReadsAndNoKeyOfTheUsersOwn) {
  // Keys the user makes up are not reported. In the first case pipline occurs twice, but the one
  // under inputs is an input name, so only connectors[0].pipline is listed. Under filter, '$.kind'
  // is the user's own path and appears unchanged inside connectors[0].filter.$.kind.equal, where
  // equal is the unknown part.
  const UnknownEntryKeysCase cases[] = {
      {"cron: a misspelt key, not the input of the same name",
       "- {type: cron, cron: '@daily', pipline: p, inputs: {who: team, pipline: x}}",
       "",
       {"connectors[0].pipline"}},
      {"http_inbound: the entry, its auth variants and its extract",
       "- {type: http_inbound, port: 8080, prot: 1, auth: {type: bearer, token: t, tokn: x},\n"
       "   extract: {stream_id: $.a, content: $.b, contnt: $.c}}\n"
       "- {type: http_inbound, name: b, port: 1, auth: {type: none, token: x},\n"
       "   extract: {stream_id: $.a, content: $.b}}\n"
       "- {type: http_inbound, name: c, port: 1, extract: {stream_id: $.a, content: $.b},\n"
       "   auth: {type: hmac, header: X-Sig, secret: s, prefx: 'sha256='}}",
       "",
       {"connectors[0].prot", "connectors[0].auth.tokn", "connectors[0].extract.contnt",
        "connectors[1].auth.token", "connectors[2].auth.prefx"}},
      {"http_poll: extract, cursor and filter rules, not headers nor filter paths",
       "- type: http_poll\n"
       "  url: http://127.0.0.1/x\n"
       "  headers: {X-Colour: red}\n"
       "  extract: {items: '$.r[*]', stream_id: $.s, content: $.c, itms: x}\n"
       "  cursor: {param: offset, from_item: $.id, persit: false}\n"
       "  filter: {'$.kind': {equals: a, equal: b}}",
       "",
       {"connectors[0].extract.itms", "connectors[0].cursor.persit",
        "connectors[0].filter.$.kind.equal"}},
      {"file_read and stdin",
       "- {type: file_read, path: in.txt, moed: whole}\n- {type: stdin, stream: s}",
       "",
       {"connectors[0].moed", "connectors[1].stream"}},
      {"outputs: retry, not headers; each entry by its place",
       "",
       "- {type: http_post, url: http://127.0.0.1/x, headers: {X-Colour: red},\n"
       "   retry: {max_attempts: 1}}\n"
       "- {type: stdout, template: x, colour: red}\n"
       "- {type: file_append, path: o.log, template: x, newlines: false}",
       {"outputs[0].retry.max_attempts", "outputs[1].colour", "outputs[2].newlines"}},
      {"both sections, connectors first",
       "- {type: stdin, stram: s}",
       "- {type: stdout, template: x, on: [ResponseReady], onn: x}",
       {"connectors[0].stram", "outputs[0].onn"}},
      {"entries whose keys are all known, type and name included",
       "- {type: cron, name: c, cron: '@daily', stream_id: s, content: x, pipeline: p,\n"
       "   pipeline_input: m}",
       "- {type: stdout, name: o, on: [], template: x, newline: false}",
       {}},
      {"an entry the build refuses lists nothing; the places after it still count",
       "- {type: nosuch, pipline: p}\n- [type, cron]\n- {type: cron, pipline: p}\n"
       "- {type: stdin, stram: s}",
       "",
       {"connectors[3].stram"}},
  };
  for (const UnknownEntryKeysCase& c : cases) {
    // The vectors are compared in order, so connector paths must come before output paths. In the
    // last case the first three entries list nothing, yet stdin is still reported at index 3.
    EXPECT_EQ(
        unknown_entry_keys(unknown_keys_section(c.connectors), unknown_keys_section(c.outputs)),
        c.keys)
        << c.what;
  }
}

}  // namespace
}  // namespace kavo::connectors
