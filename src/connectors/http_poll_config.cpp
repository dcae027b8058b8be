/*
 * Turns one YAML entry into an `HttpPollConfig` and, in a second step, compiles its expressions
 * into the `CompiledPoll` that polling works with. Reading is driven by tables of field names: the
 * reader hands the callback a field's position in the table, and a switch on that position picks
 * the member to fill. The two steps divide the checks, so a record that reads well can still be
 * refused by `compile_http_poll`, and a caller must run both before it starts polling.
 */
#include "connectors/http_poll_config.hpp"

#include <array>

#include "connectors/plugin_record.hpp"

namespace kavo::connectors {
namespace {

using util::YamlField;
using util::YamlNodeId;
using util::YamlRecordReader;
using util::YamlStatus;

// Positions in `kFields` and the case numbers must agree: "items" is 0 and lands in case 0, "user"
// is 3 and lands in `default`. A field inserted in the middle shifts every later case, and since
// all of these are texts the compiler would not notice the mix-up.
YamlStatus read_extract(YamlRecordReader& r, YamlNodeId node, PollExtract& out) {
  // `true` marks a key that must be present; "user" may be left out.
  static constexpr std::array<YamlField, 4> kFields = {
      {{"items", true}, {"stream_id", true}, {"content", true}, {"user"}}};
  return r.read_record(node, "struct PollExtract", kFields,
                       [&](std::size_t field, YamlNodeId v) -> YamlStatus {
                         switch (field) {
                           case 0:
                             return r.read_text(v, out.items);
                           case 1:
                             return r.read_text(v, out.stream_id);
                           case 2:
                             return r.read_text(v, out.content);
                           default:
                             return r.read_optional_text(v, out.user);
                         }
                       });
}

// Follows the same table-and-switch scheme as `read_extract`. A key that is left out keeps the
// initial value from `CursorConfig`, so a cursor with only `param` and `from_item` has `plus_one`
// off and `persist` on.
YamlStatus read_cursor(YamlRecordReader& r, YamlNodeId node, CursorConfig& out) {
  static constexpr std::array<YamlField, 4> kFields = {
      {{"param", true}, {"from_item", true}, {"plus_one"}, {"persist"}}};
  return r.read_record(node, "struct CursorConfig", kFields,
                       [&](std::size_t field, YamlNodeId v) -> YamlStatus {
                         switch (field) {
                           case 0:
                             return r.read_text(v, out.param);
                           case 1:
                             // Kept as plain text here; whether it is a valid JSONPath shows only
                             // in `compile_http_poll`.
                             return r.read_text(v, out.from_item);
                           case 2:
                             return r.read_bool(v, out.plus_one);
                           default:
                             return r.read_bool(v, out.persist);
                         }
                       });
}

}  // namespace

// The factory uses this function both to build the record and, through `keys_left_unread`, to find
// keys that nothing reads. A key added to `kFields` therefore becomes known to both at once.
std::expected<HttpPollConfig, std::string> read_http_poll_config(
    const util::YamlValue& entry, std::vector<std::string>* unknown_keys) {
  // Only `url` and `extract` are required. The rest fall back to the initial values in
  // `HttpPollConfig`, such as "GET" and 5 seconds.
  static constexpr std::array<YamlField, 10> kFields = {{{"name"},
                                                         {"url", true},
                                                         {"method"},
                                                         {"headers"},
                                                         {"interval_secs"},
                                                         {"extract", true},
                                                         {"cursor"},
                                                         {"filter"},
                                                         {"pipeline"},
                                                         {"pipeline_input"}}};
  return read_plugin_record<HttpPollConfig>(
      entry, unknown_keys, [&](YamlRecordReader& r, YamlNodeId root, HttpPollConfig& config) {
        return r.read_record(root, "struct HttpPollConfig", kFields,
                             [&](std::size_t field, YamlNodeId v) -> YamlStatus {
                               switch (field) {
                                 case 0:
                                   return r.read_optional_text(v, config.name);
                                 case 1:
                                   return r.read_text(v, config.url);
                                 case 2:
                                   return r.read_text(v, config.method);
                                 case 3:
                                   // The map sorts headers by name, so they are sent on in that
                                   // order and not in the order written.
                                   return r.read_text_map(v, config.headers);
                                 case 4:
                                   // Zero is a valid unsigned number and passes here;
                                   // `compile_http_poll` is what turns it down.
                                   return r.read_u64(v, config.interval_secs);
                                 case 5:
                                   return read_extract(r, v, config.extract);
                                 case 6:
                                   // `param` and `from_item` are required only inside a `cursor`
                                   // mapping. An entry without one is valid and leaves
                                   // `config.cursor` empty.
                                   return r.read_optional(v, config.cursor,
                                                          [&](YamlNodeId n, CursorConfig& c) {
                                                            return read_cursor(r, n, c);
                                                          });
                                 case 7:
                                   return read_filter_map(r, v, config.filter);
                                 case 8:
                                   return r.read_optional_text(v, config.pipeline);
                                 default:
                                   return r.read_text(v, config.pipeline_input);
                               }
                             });
      });
}

std::expected<std::shared_ptr<const CompiledPoll>, ConnectorError> compile_http_poll(
    const HttpPollConfig& config) {
  // A period of zero would poll without pause.
  if (config.interval_secs == 0)
    return std::unexpected(
        ConnectorError::invalid_configuration("http_poll: interval_secs must be at least 1"));
  // Filled through a mutable pointer and handed out as pointer to const. On an early return the
  // half-filled object is dropped, so a caller gets either a complete result or an error.
  auto compiled = std::make_shared<CompiledPoll>();
  // Each pair joins a source text to the slot its compiled form goes into. `labels` runs parallel
  // to it: at i = 1 the text of `extract.stream_id` is compiled under the label
  // "extract.stream_id", so a new entry must be added to both arrays at the same position.
  const std::pair<const std::string*, CompiledPath*> paths[] = {
      {&config.extract.items, &compiled->items},
      {&config.extract.stream_id, &compiled->stream_id},
      {&config.extract.content, &compiled->content},
  };
  const char* const labels[] = {"extract.items", "extract.stream_id", "extract.content"};
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    auto path = compile_jsonpath(*paths[i].first, labels[i]);
    if (!path) return std::unexpected(std::move(path.error()));
    *paths[i].second = std::move(*path);
  }
  if (config.extract.user) {
    auto path = compile_jsonpath(*config.extract.user, "extract.user");
    if (!path) return std::unexpected(std::move(path.error()));
    compiled->user = std::move(*path);
  }
  // Without a cursor `from_item` stays null, and `poll_once` tests for that before it asks for a
  // next cursor.
  if (config.cursor) {
    auto path = compile_jsonpath(config.cursor->from_item, "cursor.from_item");
    if (!path) return std::unexpected(std::move(path.error()));
    compiled->from_item = std::move(*path);
  }
  auto filters = compile_filters(config.filter);
  if (!filters) return std::unexpected(std::move(filters.error()));
  compiled->filters = std::move(*filters);
  return compiled;
}

}  // namespace kavo::connectors
