// The http_poll connector: its configuration and start checks, the cursor and
// URL arithmetic, and single polls against a feed served in the same process.
#include "connectors/http_poll.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bus/fake_store.hpp"
#include "connector_fixture.hpp"
#include "connectors/http_common.hpp"
#include "connectors/http_poll_cursor.hpp"
#include "util/http_server/http_server.hpp"

namespace kavo::connectors {
namespace {

using testing::entry_yaml;
using namespace std::chrono_literals;

// Ends in a newline so that a test can append further keys. The URL is never requested by the
// tests that use it, since they only read the configuration or stop before the first poll.
constexpr const char* kMinimal =
    "type: http_poll\nurl: 'http://127.0.0.1:1/feed'\n"
    "extract: {items: '$.result[*]', stream_id: '$.chat', content: '$.text'}\n";

TEST(HttpPollConfig, BuildErrorsInTheOrderTheEntryIsChecked) {
  const std::string extract = "extract: {items: '$.r[*]', stream_id: '$.s', content: '$.c'}";
  // Rows up to the filter hold missing fields and wrong types; the later ones, marked "invalid
  // configuration", have a proper shape but a value that is refused. One row has both a bad
  // `items` and a bad `stream_id`, and `items` is the one reported. The url `u` is accepted
  // throughout, so build does not judge whether a URL can be used.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{type: http_poll, extract: {items: '$', stream_id: '$', content: '$'}}",
       "missing field `url`"},
      {"{type: http_poll, url: u}", "missing field `extract`"},
      {"{type: http_poll, url: u, extract: {items: '$', stream_id: '$'}}",
       "extract: missing field `content`"},
      {"{type: http_poll, url: 7, " + extract + "}",
       "url: invalid type: integer, expected a string"},
      {"{type: http_poll, url: u, " + extract + ", cursor: {from_item: '$.id'}}",
       "cursor: missing field `param`"},
      {"{type: http_poll, url: u, " + extract +
           ", cursor: {param: o, from_item: '$', plus_one: "
           "'yes'}}",
       "cursor.plus_one: invalid type: string, expected a boolean"},
      {"{type: http_poll, url: u, " + extract + ", filter: {'$.a': 5}}",
       "filter.$.a: data did not match any variant of untagged enum FilterRule"},
      {"{type: http_poll, url: u, " + extract + ", interval_secs: 0}",
       "invalid configuration: http_poll: interval_secs must be at least 1"},
      {"{type: http_poll, url: u, extract: {items: 'result[*]', stream_id: 's', content: '$'}}",
       "invalid configuration: extract.items: invalid JSONPath 'result[*]': "},
      {"{type: http_poll, url: u, extract: {items: '$', stream_id: 's', content: '$'}}",
       "invalid configuration: extract.stream_id: invalid JSONPath 's': "},
      {"{type: http_poll, url: u, extract: {items: '$', stream_id: '$', content: 'c'}}",
       "invalid configuration: extract.content: invalid JSONPath 'c': "},
      {"{type: http_poll, url: u, extract: {items: '$', stream_id: '$', content: '$', user: 'u'}}",
       "invalid configuration: extract.user: invalid JSONPath 'u': "},
      {"{type: http_poll, url: u, " + extract + ", cursor: {param: o, from_item: 'id'}}",
       "invalid configuration: cursor.from_item: invalid JSONPath 'id': "},
      {"{type: http_poll, url: u, " + extract +
           ", filter: {'$.ok': {equals: 1}, 'x': {equals: 1}}}",
       "invalid configuration: filter: invalid JSONPath 'x': "},
  };
  for (const auto& [entry, error] : cases) {
    auto built = http_poll_factory()->build("n", entry_yaml(entry));
    ASSERT_FALSE(built.has_value()) << entry;
    // A prefix is enough: after the colon a JSONPath error goes on with the parser's reason, which
    // is not pinned down here.
    EXPECT_TRUE(built.error().starts_with(error)) << entry << "\n  got: " << built.error();
  }
}

TEST(HttpPollConfig, DefaultsAndNulls) {
  // `headers: null` has to read like a missing key, and not like a value of the wrong type.
  auto config = read_http_poll_config(entry_yaml(
      std::string(kMinimal) + "cursor: {param: offset, from_item: '$.id'}\nheaders: null\n"));
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->method, "GET");
  EXPECT_EQ(config->interval_secs, 5u);
  EXPECT_EQ(config->pipeline_input, "message");
  ASSERT_TRUE(config->cursor.has_value());
  EXPECT_FALSE(config->cursor->plus_one);
  EXPECT_TRUE(config->cursor->persist);
  // The same holds for a whole section: a null cursor means there is no cursor.
  auto without = read_http_poll_config(entry_yaml(std::string(kMinimal) + "cursor: null\n"));
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->cursor.has_value());
}

TEST(HttpPollStart, TheMethodIsCheckedAtStart) {
  util::CurrentThreadRuntime rt;
  // A lower-case name and one with a hyphen are valid methods; a space or an empty name is not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"post", ""},
      {"m-search", ""},
      {"po st", "invalid configuration: invalid HTTP method 'po st'"},
      {"", "invalid configuration: invalid HTTP method ''"},
  };
  for (const auto& [method, error] : cases) {
    // The quotes matter for the empty case: in YAML '' is an empty string, while a bare `method:`
    // would be null. Build has to succeed for the bad names too, as they are refused only by
    // start.
    auto built = http_poll_factory()->build(
        "n", entry_yaml(std::string(kMinimal) + "method: '" + method + "'\n"));
    ASSERT_TRUE(built.has_value()) << built.error();
    // Null pointers will do in the context because no poll takes place before the task is
    // cancelled.
    auto started = rt.block_on(
        (*built)->start("n", PluginStartContext{{}, nullptr, nullptr, RouterInProcess::Running}));
    if (error.empty()) {
      ASSERT_TRUE(started.has_value()) << method << ": " << started.error().message();
      EXPECT_EQ(started->plugin_type, "http_poll");
      // The first poll is a period away: the task ends at once when told.
      started->cancel.cancel();
      rt.block_on(started->task.join());
      continue;
    }
    ASSERT_FALSE(started.has_value()) << method;
    EXPECT_EQ(started.error().message(), error);
  }
}

// In the table the total is twice the interval but at least 10 s, and the connect limit is the
// total capped at 15 s. An interval of 5 gives 10 s for both, 7 gives 14 s for both, and 30 gives
// 60 s with 15 s to connect.
TEST(HttpPollLimits, TimeoutFollowsThePeriodWithoutOverflow) {
  const std::vector<std::tuple<std::uint64_t, std::chrono::milliseconds, std::chrono::milliseconds>>
      cases = {
          {1, 10s, 10s}, {2, 10s, 10s},  {5, 10s, 10s},
          {7, 14s, 14s}, {30, 60s, 15s}, {60, 120s, 15s},
      };
  for (const auto& [interval, total, connect] : cases) {
    const PollLimits limits = poll_limits(interval);
    EXPECT_EQ(limits.total, total) << interval;
    EXPECT_EQ(limits.connect, connect) << interval;
  }
  // Doubling this interval would wrap in 64 bits, and milliseconds cannot hold it either. The
  // result has to stay very large instead of turning small or negative.
  const PollLimits huge = poll_limits(std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(huge.total, std::chrono::hours(24 * 365));
  EXPECT_EQ(huge.connect, 15s);
}

TEST(HttpPollTicks, ALateTickMovesTheScheduleOnePeriodPastIt) {
  // A made-up instant instead of the clock's present time, so the comparisons below are exact.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  // On time (a timer fires a hair late): the grid is kept.
  EXPECT_EQ(next_tick(t0, t0, 5s), t0 + 5s);
  // The 1 ms is not carried over: the result is t0 + 5 s and not t0 + 5.001 s, so small delays do
  // not add up over many polls.
  EXPECT_EQ(next_tick(t0, t0 + 1ms, 5s), t0 + 5s);
  // Served 7 s late because a poll ran long: the next one is a period after.
  EXPECT_EQ(next_tick(t0, t0 + 7s, 5s), t0 + 12s);
  // The largest interval must also yield a long positive period; one that wrapped would make the
  // loop poll without a pause.
  EXPECT_EQ(poll_period(std::numeric_limits<std::uint64_t>::max()) > std::chrono::hours(1), true);
}

// Checks how the next cursor is picked from the items of a page: the greatest usable value wins,
// and plus_one then raises an integer by one, so 7 and 9 give 10. Strings are left as they are,
// which is why "41" stays "41". With plus_one a fraction gives no cursor, and neither does 1e2,
// which JSON parses as a floating-point number. Adding one to 18446744073709551615 must not wrap
// to 0, although the sum no longer fits in 64 bits.
TEST(HttpPollCursor, NextCursorTable) {
  struct Case {
    const char* items;
    const char* from_item;
    bool plus_one;
    const char* expected;  // nullptr: none
  };
  // Two integers compare by value even when written as strings, so "10" beats "9"; if one side is
  // no integer they compare as text, so "9x" beats "10". On a tie the earlier value stays: "+7"
  // before "7". Booleans, nulls, arrays, objects and missing fields are passed over. In the last
  // row the path selects 4 and 2 from one item, and 4 + 1 gives 5.
  const Case cases[] = {
      {R"([{"u":7},{"u":9}])", "$.u", true, "10"},
      {R"([{"u":7},{"u":9}])", "$.u", false, "9"},
      {R"([{"u":"9"},{"u":"10"}])", "$.u", false, "10"},
      {R"([{"u":"b"},{"u":"a10"}])", "$.u", false, "b"},
      {R"([{"u":3.5}])", "$.u", true, nullptr},
      {R"([{"u":3.5}])", "$.u", false, "3.5"},
      {R"([{"u":1e2}])", "$.u", true, nullptr},
      {R"([{"u":18446744073709551615}])", "$.u", true, "18446744073709551616"},
      {R"([{"u":-5}])", "$.u", true, "-4"},
      {R"([{"u":-1}])", "$.u", true, "0"},
      {R"([{"u":"41"}])", "$.u", true, "41"},
      {R"([{"u":true},{"u":null},{"u":[1]},{"u":{"a":1}},{}])", "$.u", false, nullptr},
      {R"([])", "$.u", true, nullptr},
      {R"([{"u":9},{"u":"10"}])", "$.u", false, "10"},
      {R"([{"u":"+7"},{"u":"7"}])", "$.u", false, "+7"},
      {R"([{"u":"-10"},{"u":"-9"}])", "$.u", false, "-9"},
      {R"([{"u":"99999999999999999999"},{"u":"100"}])", "$.u", false, "99999999999999999999"},
      {R"([{"u":"10"},{"u":"9x"}])", "$.u", false, "9x"},
      {R"([{"u":"ab"},{"u":"a"}])", "$.u", false, "ab"},
      {R"([{"u":[4,2]}])", "$.u[*]", true, "5"},
  };
  for (const auto& c : cases) {
    const nlohmann::json document = nlohmann::json::parse(c.items);
    // Pointers into `document`, which therefore has to live until next_cursor has returned.
    std::vector<const nlohmann::json*> items;
    for (const auto& item : document) items.push_back(&item);
    auto path = util::JsonPath::compile(c.from_item);
    ASSERT_TRUE(path.has_value());
    auto next = next_cursor(items, *path, c.plus_one);
    if (c.expected == nullptr) {
      EXPECT_FALSE(next.has_value()) << c.items << " -> " << next.value_or("");
    } else {
      EXPECT_EQ(next.value_or("<none>"), c.expected) << c.items;
    }
  }
}

TEST(HttpPollCursor, TheCursorPairFollowsTheExistingQuery) {
  struct Case {
    const char* url;
    const char* param;
    const char* cursor;
    const char* expected;
  };
  // The pair is joined with ? when there is no query, with & after an existing one and with
  // nothing after a bare ?, and it always goes before the fragment. Name and value are
  // form-encoded: a space becomes +, the two UTF-8 bytes of é become %C3%A9, * stays and ~ becomes
  // %7E. An empty cursor is still sent, as `since=`.
  const Case cases[] = {
      {"http://h/feed", "offset", "10", "http://h/feed?offset=10"},
      {"http://h/feed?limit=5", "offset", "10", "http://h/feed?limit=5&offset=10"},
      {"http://h/feed?", "offset", "10", "http://h/feed?offset=10"},
      {"http://h/feed#top", "offset", "10", "http://h/feed?offset=10#top"},
      {"http://h/feed?a=1#top", "offset", "10", "http://h/feed?a=1&offset=10#top"},
      {"http://h", "offset", "10", "http://h?offset=10"},
      {"http://h/f", "my key", "a b&c=d/\xC3\xA9*~", "http://h/f?my+key=a+b%26c%3Dd%2F%C3%A9*%7E"},
      {"http://h/f", "since", "", "http://h/f?since="},
  };
  for (const auto& c : cases) EXPECT_EQ(url_with_cursor(c.url, c.param, c.cursor), c.expected);
}

// A feed on 127.0.0.1 in this process: scripted replies, recorded requests.
class PollAgainstFeed : public testing::ConnectorFixture {
 public:
  // One scripted answer. The delay is waited out after the request has been recorded and before
  // the reply is sent.
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  // The base comes first because its runtime carries the feed.
  void SetUp() override {
    ConnectorFixture::SetUp();
    auto handler =
        [this](util::HttpServerRequest request) -> asio::awaitable<util::HttpServerResponse> {
      // Recorded before any delay, so a test can see that a request has arrived while its reply is
      // still pending. ShutdownDropsTheRequestUnderWay depends on this.
      requests_.push_back(request);
      // The answer once the script is used up: a request the test did not plan for gets a 404,
      // which makes its poll fail.
      Reply reply{404, "{}"};
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
      if (reply.delay.count() > 0) {
        // An asynchronous wait, so the runtime stays free for the poll that is waiting for this
        // very reply.
        asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return util::HttpServerResponse{reply.status, {}, std::move(reply.body)};
    };
    std::vector<util::HttpRoute> routes;
    // Both methods share one handler, so the method a poll used is read from requests_ and not
    // from the route.
    for (const char* method : {"GET", "POST"}) routes.push_back({method, "/feed", handler});
    // Port 0 lets the kernel choose; feed_url() asks the server which port it got.
    auto bound = util::HttpServer::bind(
        runtime_.executor(), *util::parse_socket_address("127.0.0.1:0"), std::move(routes));
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = *bound;
    served_ = util::spawn(runtime_.executor(), server_->serve());
  }

  void TearDown() override {
    // Stop comes before the join, which waits for serve() to return, and both come before the base
    // is torn down.
    server_->stop();
    run(served_.join());
    ConnectorFixture::TearDown();
  }

  // `query` is appended as it stands, so it has to bring its own question mark.
  std::string feed_url(std::string_view query = "") const {
    return "http://127.0.0.1:" + std::to_string(server_->local_address().port) + "/feed" +
           std::string(query);
  }

  // The task state a start would make from the entry's extra keys.
  PollState state(const std::string& extra, std::string url = {}) {
    // The url `x` only satisfies the required field; the one polled is set on the state below.
    // interval_secs is not carried over, so a test that runs the loop sets it itself.
    auto config = read_http_poll_config(
        entry_yaml("type: http_poll\nurl: x\n"
                   "extract: {items: '$.result[*]', stream_id: '$.chat', content: '$.text'}\n" +
                   extra));
    EXPECT_TRUE(config.has_value()) << config.error();
    auto compiled = compile_http_poll(*config);
    EXPECT_TRUE(compiled.has_value()) << compiled.error().message();
    PollState s;
    s.name = "feed";
    // An empty argument means the feed of this fixture; another URL sends the poll elsewhere.
    s.url = url.empty() ? feed_url() : url;
    s.method = *parse_http_method(config->method);
    for (const auto& [name, value] : config->headers) s.headers.push_back({name, value});
    s.cursor = config->cursor;
    s.pipeline = config->pipeline;
    s.pipeline_input = config->pipeline_input;
    s.compiled = *compiled;
    s.client = *make_poll_client(1);
    s.bus = bus_;
    return s;
  }

  // The two layers of the result mean different things: an error says that the poll failed, while
  // an empty optional is a successful poll that found no next cursor.
  std::expected<std::optional<std::string>, std::string> poll(
      const PollState& s, std::optional<std::string> cursor = std::nullopt) {
    return run(poll_once(s, cursor));
  }

 protected:
  // Taken from the front, one per request, so replies are queued in the order in which the polls
  // will ask.
  std::deque<Reply> replies_;
  std::vector<util::HttpServerRequest> requests_;
  std::shared_ptr<util::HttpServer> server_;
  util::JoinHandle served_;
};

TEST_F(PollAgainstFeed, ItemsPublishedSkippedAndCounted) {
  const PollState s = state(
      "cursor: {param: offset, from_item: '$.id', plus_one: true}\n"
      "filter: {'$.from': {one_of: [alice, bob]}}\n");
  // Of the seven items, 7 and 9 are published. 8 has no text, 10 is stopped by the filter, 11 and
  // 12 name reserved streams and 13 has no stream. The cursor is nevertheless 13 + 1 = 14, taken
  // from an item that was skipped, so a bad item at the end of a page does not hold the cursor
  // back.
  replies_.push_back({200, R"({"result": [
      {"id": 7, "chat": "c1", "text": "first", "from": "alice"},
      {"id": 8, "chat": "c1", "text": null, "from": "bob"},
      {"id": 9, "chat": 42, "text": "second", "from": "bob"},
      {"id": 10, "chat": "c1", "text": "not from them", "from": "eve"},
      {"id": 11, "chat": "pipeline-p-1", "text": "into a run", "from": "bob"},
      {"id": 12, "chat": "c1:step:s", "text": "into a step", "from": "bob"},
      {"id": 13, "text": "no stream", "from": "bob"}
  ]})"});
  auto next = poll(s);
  ASSERT_TRUE(next.has_value()) << next.error();
  // Every item counts for the cursor, published or not.
  EXPECT_EQ(next->value_or("<none>"), "14");
  EXPECT_EQ(message_texts(), (std::vector<std::string>{"first", "second"}));
  const auto events = stored();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].stream_id, "c1");
  // A numeric chat becomes the decimal text of the number.
  EXPECT_EQ(events[1].stream_id, "42");
  EXPECT_EQ(events[0].source, "feed");
  EXPECT_NE(events[0].correlation_id, events[1].correlation_id);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].method, "GET");
  // No cursor was passed in, so the target carries no query although the entry has a `cursor`
  // section.
  EXPECT_EQ(requests_[0].target, "/feed");
}

TEST_F(PollAgainstFeed, APipelineRequestFollowsEachMessage) {
  // `method` is written in lower case here and must reach the feed as POST. `pipeline_input`
  // replaces the default key "message" in the inputs of the request.
  const PollState s = state(
      "pipeline: triage\npipeline_input: text\nmethod: post\n"
      "headers: {X-Api-Key: k1}\n");
  replies_.push_back(
      {200, R"({"result": [{"chat": "a", "text": "one"}, {"chat": "b", "text": "two"}]})"});
  // The cursor "5" is passed on purpose: it must not appear in the target checked below.
  auto next = poll(s, "5");
  ASSERT_TRUE(next.has_value()) << next.error();
  // Without a `cursor` entry nothing is derived and nothing is sent.
  EXPECT_FALSE(next->has_value());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].method, "POST");
  EXPECT_EQ(requests_[0].target, "/feed");
  // Configured as X-Api-Key and looked up in lower case, as header names do not depend on case.
  ASSERT_EQ(requests_[0].header_values("x-api-key").size(), 1u);
  EXPECT_EQ(requests_[0].header_values("x-api-key")[0], "k1");
  const auto events = stored();
  ASSERT_EQ(events.size(), 4u);
  // Events come in pairs, the message and then its request. A pair shares its stream and
  // correlation id, and the next item gets an id of its own.
  for (std::size_t i = 0; i < 4; i += 2) {
    EXPECT_TRUE(std::holds_alternative<events::UserMessageReceived>(events[i].kind.payload()));
    const auto* request = std::get_if<events::PipelineRequested>(&events[i + 1].kind.payload());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->pipeline, "triage");
    EXPECT_EQ(request->inputs,
              (std::map<std::string, std::string>{{"text", i == 0 ? "one" : "two"}}));
    EXPECT_EQ(events[i].stream_id, events[i + 1].stream_id);
    EXPECT_EQ(events[i].correlation_id, events[i + 1].correlation_id);
    EXPECT_TRUE(events[i].correlation_id.has_value());
  }
  EXPECT_NE(events[0].correlation_id, events[2].correlation_id);
}

TEST_F(PollAgainstFeed, TheCursorRidesOnTheQuery) {
  const PollState s = state("cursor: {param: offset, from_item: '$.id'}\n", feed_url("?limit=5"));
  replies_.push_back({200, R"({"result": [{"id": "abc", "chat": "c", "text": "t"}]})"});
  replies_.push_back({200, R"({"result": []})"});
  // The first poll has no cursor and sends the configured query unchanged; the second gets the
  // value the first one returned.
  auto first = poll(s);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->value_or("<none>"), "abc");
  auto second = poll(s, *first);
  ASSERT_TRUE(second.has_value()) << second.error();
  // An empty page gives no cursor rather than the one that was sent, so holding on to "abc" is up
  // to the caller.
  EXPECT_FALSE(second->has_value());
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0].target, "/feed?limit=5");
  EXPECT_EQ(requests_[1].target, "/feed?limit=5&offset=abc");
}

TEST_F(PollAgainstFeed, FailedPollsPublishNothing) {
  const PollState s = state("cursor: {param: offset, from_item: '$.id'}\n");
  // A perfectly good page. Sent with an error status it would be published if the status were not
  // checked first.
  const std::string items = R"({"result": [{"id": 1, "chat": "c", "text": "t"}]})";
  // The 302 is reported as a failure and not followed. In the last row (16 << 20) + 1 is
  // 16,777,217, one byte over the limit; spaces alone are not JSON either, so the message shows
  // that the size is what ends the reading.
  const std::vector<std::pair<Reply, std::string>> cases = {
      {{500, items}, "HTTP 500 Internal Server Error"},
      {{302, items}, "HTTP 302 Found"},
      {{404, items}, "HTTP 404 Not Found"},
      {{200, "<html>busy</html>"}, "reply body is not JSON: "},
      {{200, items + " trailing"}, "reply body is not JSON: "},
      {{200, std::string((16 << 20) + 1, ' ')}, "reply body: reply body exceeds 16777216 bytes"},
  };
  for (const auto& [reply, error] : cases) {
    replies_.push_back(reply);
    auto outcome = poll(s);
    ASSERT_FALSE(outcome.has_value()) << error;
    EXPECT_TRUE(outcome.error().starts_with(error)) << outcome.error();
  }
  EXPECT_TRUE(stored().empty());
  // Items that select nothing: a success without a next cursor.
  replies_.push_back({200, R"({"items": []})"});
  auto empty = poll(s);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
}

// A log that refuses every message but takes everything else.
class MessagesRefused : public events::testing::FakeStore {
 public:
  // Refuses by the kind of event, so a message fails while the pipeline request that follows it
  // goes through to the real fake store.
  events::store::StoreTask<std::uint64_t> append(events::Event& event) override {
    if (std::holds_alternative<events::UserMessageReceived>(event.kind.payload()))
      co_return std::unexpected(events::store::StoreError::connection("disk full"));
    co_return co_await FakeStore::append(event);
  }
};

TEST_F(PollAgainstFeed, FailedPublishesAreDroppedAndThePollGoesOn) {
  PollState s = state("pipeline: triage\ncursor: {param: offset, from_item: '$.id'}\n");
  auto refusing = std::make_shared<MessagesRefused>();
  // Swaps the bus after the state is built; the events of this test therefore end up in `refusing`
  // and not in the store of the fixture.
  s.bus = std::make_shared<events::EventBus>(refusing);
  replies_.push_back(
      {200,
       R"({"result": [{"id": 1, "chat": "a", "text": "one"}, {"id": 2, "chat": "b", "text": "two"}]})"});
  auto next = poll(s);
  ASSERT_TRUE(next.has_value()) << next.error();
  // The cursor moves on to 2 although neither message was stored: a failed publish is given up and
  // does not hold the page back for another try.
  EXPECT_EQ(next->value_or("<none>"), "2");
  // Each request is still tried after its message failed.
  std::vector<std::string> requested;
  for (const auto& row : refusing->rows())
    if (const auto* r = std::get_if<events::PipelineRequested>(&row.kind.payload()))
      requested.push_back(r->inputs.at("message"));
  EXPECT_EQ(requested, (std::vector<std::string>{"one", "two"}));
}

TEST_F(PollAgainstFeed, ShutdownDropsTheRequestUnderWay) {
  PollState s = state("");
  // One second is the smallest interval the configuration allows, and the first poll comes only
  // after it has passed.
  s.interval_secs = 1;
  // A reply slower than the stop: the poll is dropped before it arrives and
  // publishes nothing.
  replies_.push_back({200, R"({"result": [{"chat": "c", "text": "too late"}]})", 2000ms});
  util::CancellationToken shutdown;
  util::JoinHandle task = util::spawn(
      runtime_.executor(), run_poll_loop(std::make_shared<const PollState>(s), nullptr, shutdown));
  // The closure is a temporary whose captures the coroutine uses. That holds because run() blocks
  // until the coroutine is done, within the same expression.
  run([&]() -> asio::awaitable<void> {
    // The first poll comes a period after the start; stop while it waits for its reply.
    while (requests_.empty()) {
      // Pauses on a timer and not with a blocking sleep, so the poll loop and the feed can run in
      // the meantime.
      asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    shutdown.cancel();
    co_await task.join();
  }());
  // Exactly one request: the loop was stopped during its first poll and did not begin another.
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_EQ(message_texts(), std::vector<std::string>{});
}

// A listener that never accepts: the connection is made by the kernel, and no
// reply ever comes.
struct SilentListener {
  SilentListener() {
    // The port stays 0 in the address below, so the kernel assigns one, and getsockname reads it
    // back after the bind.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    // Overwrites the address with the one actually bound; `port` would be 0 if it were read before
    // this call.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST_F(PollAgainstFeed, TransportFailuresAndTheTimeLimit) {
  SilentListener silent;
  PollState s = state("", "http://127.0.0.1:" + std::to_string(silent.port) + "/feed");
  util::HttpClientOptions short_limit;
  // Replaces the client's limit by a short one, so that waiting for a peer that never answers
  // takes a fraction of a second.
  short_limit.total_timeout = 200ms;
  s.client = *util::HttpClient::create(short_limit);
  auto timed_out = poll(s);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().starts_with("request failed: ")) << timed_out.error();

  // A peer that takes the connection and closes it unanswered: a failed poll,
  // never a signal.
  SilentListener closing;
  // Accepting needs a thread of its own, as poll() blocks this one until the request has failed.
  // accept waits for the connection, and the descriptor it returns is closed at once.
  std::thread closer([&closing] { ::close(::accept(closing.fd, nullptr, nullptr)); });
  auto closed = poll(state("", "http://127.0.0.1:" + std::to_string(closing.port) + "/feed"));
  // The thread uses `closing` by reference and has to be finished before that goes out of scope.
  closer.join();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().starts_with("request failed: ")) << closed.error();

  // A refused connection, a string that is no URL and a scheme other than HTTP all come back as an
  // ordinary failed request from the poll itself.
  const std::vector<std::string> urls = {
      "http://127.0.0.1:1/feed",  // nothing listens
      "not a url",
      "file:///etc/passwd",
  };
  for (const auto& url : urls) {
    const PollState bad = state("", url);
    auto outcome = poll(bad);
    ASSERT_FALSE(outcome.has_value()) << url;
    EXPECT_TRUE(outcome.error().starts_with("request failed: ")) << outcome.error();
  }
  EXPECT_TRUE(stored().empty());
}

}  // namespace
}  // namespace kavo::connectors
