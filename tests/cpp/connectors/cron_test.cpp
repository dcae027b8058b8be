/*
 * Tests the cron connector from configuration to stored events. The factory test feeds it faulty
 * entries and compares the exact error texts. The others start a connector on the fixture's
 * runtime and look at what it stored: nothing for a date that never comes, and a message followed
 * by its pipeline request for a schedule of every second. Because that schedule has no end, those
 * tests wait for two events, cancel, and join before they read the store.
 */
#include <gtest/gtest.h>

#include "connector_fixture.hpp"
#include "connectors/cron.hpp"

namespace kavo::connectors {
namespace {

class CronTest : public testing::ConnectorFixture {};

TEST_F(CronTest, FactoryChecksInOrder) {
  // The rows fix the order of the checks. The first and third have a bad expression as well as a
  // bad combination of keys, and the combination is reported, so the expression is parsed later.
  // `inputs: {}` counts as not provided. With six fields the first one is seconds, which is why 61
  // is measured against 0-59.
  const std::pair<const char*, const char*> cases[] = {
      {"cron: 'bad'\ninputs: {a: b}\ncontent: c\npipeline: p",
       "invalid configuration: cron: set either 'inputs:' or legacy 'content:', not both"},
      {"cron: '* * * * *'\ninputs: {a: b}\ncontent: c",
       "invalid configuration: cron: set either 'inputs:' or legacy 'content:', not both"},
      {"cron: 'bad'\npipeline: p",
       "invalid configuration: cron: when 'pipeline:' is set, provide 'inputs:' (preferred) or "
       "'content:'"},
      {"cron: '* * * * *'\ninputs: {}\npipeline: p",
       "invalid configuration: cron: when 'pipeline:' is set, provide 'inputs:' (preferred) or "
       "'content:'"},
      {"cron: '61 * * * * *'",
       "invalid configuration: cron: invalid expression '61 * * * * *': value 61 out of range "
       "0-59 in the seconds field"},
      {"cron: '@reboot'\ncontent: hi",
       "invalid configuration: cron: invalid expression '@reboot': unsupported shorthand "
       "'@reboot'"},
      {"type: cron", "missing field `cron`"},
  };
  for (const auto& [yaml, message] : cases) {
    auto built = cron_factory()->build("cron", testing::entry_yaml(yaml));
    // The loop reads `built.error()` next, which is only valid when there is no value, so this
    // check must be fatal.
    ASSERT_FALSE(built) << yaml;
    EXPECT_EQ(built.error(), message) << yaml;
  }
  // 30 February is a well-formed expression and builds, although no such day exists.
  EXPECT_TRUE(cron_factory()->build("cron", testing::entry_yaml("cron: '0 0 30 2 *'")));
}

TEST_F(CronTest, ScheduleWithoutOccurrenceEndsAtOnce) {
  auto handle = start(*cron_factory(), "never", "cron: '0 0 30 2 *'\ncontent: hi");
  ASSERT_TRUE(handle) << handle.error();
  // No cancel is needed before this join: without a next occurrence the task ends by itself.
  join(*handle);
  EXPECT_TRUE(stored().empty());
}

TEST_F(CronTest, TicksUntilShutdown) {
  // Every second: the first tick comes within a second of the start.
  auto handle = start(*cron_factory(), "nightly",
                      "cron: '* * * * * *'\ninputs: {topic: news}\npipeline: digest");
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(handle->plugin_type, "cron");
  // The bus is a parameter and not a capture, so the coroutine keeps it in its own frame.
  run([](events::EventBusPtr bus) -> asio::awaitable<void> {
    auto subscription = bus->subscribe();
    for (int seen = 0; seen < 2;) {
      // Only successful receives count towards the two; the loop has no other exit.
      if (co_await subscription.recv()) ++seen;
    }
  }(bus_));
  // Must come before the join, because the schedule would go on ticking.
  handle->cancel.cancel();
  join(*handle);
  auto events = stored();
  // Further ticks may be stored before the cancel takes effect, so only a lower bound holds. The
  // first two events belong to the first tick.
  ASSERT_GE(events.size(), 2u);
  const auto& message = std::get<events::UserMessageReceived>(events[0].kind.payload());
  // With `inputs:` in place of `content:` the message has no configured text and gets one made
  // from the connector's name. The stream falls back to that name too.
  EXPECT_EQ(std::get<llm::Message::User>(message.content.value).text, "cron tick from nightly");
  EXPECT_EQ(events[0].stream_id, "nightly");
  EXPECT_EQ(events[0].source, "nightly");
  const auto& request = std::get<events::PipelineRequested>(events[1].kind.payload());
  EXPECT_EQ(request.pipeline, "digest");
  EXPECT_EQ(request.inputs, (std::map<std::string, std::string>{{"topic", "news"}}));
  EXPECT_EQ(events[0].correlation_id, events[1].correlation_id);
}

TEST_F(CronTest, ContentFeedsTheNamedInput) {
  // Built directly and not through `start`, so the build name "x" and the start name "beat" can
  // differ from the stream.
  auto built = cron_factory()->build(
      "x", testing::entry_yaml("cron: '* * * * * *'\ncontent: ping\npipeline: p\n"
                               "pipeline_input: text\nstream_id: beats"));
  ASSERT_TRUE(built);
  auto handle = run((*built)->start("beat", context()));
  ASSERT_TRUE(handle);
  run([](events::EventBusPtr bus) -> asio::awaitable<void> {
    auto subscription = bus->subscribe();
    for (int seen = 0; seen < 2;) {
      if (co_await subscription.recv()) ++seen;
    }
  }(bus_));
  handle->cancel.cancel();
  join(*handle);
  auto events = stored();
  ASSERT_GE(events.size(), 2u);
  // The configured stream id takes the place of the name "beat".
  EXPECT_EQ(events[0].stream_id, "beats");
  EXPECT_EQ(std::get<llm::Message::User>(
                std::get<events::UserMessageReceived>(events[0].kind.payload()).content.value)
                .text,
            "ping");
  // `pipeline_input` supplies the key and `content` the value, so `text` and `ping` become
  // {"text": "ping"}.
  EXPECT_EQ(std::get<events::PipelineRequested>(events[1].kind.payload()).inputs,
            (std::map<std::string, std::string>{{"text", "ping"}}));
}

}  // namespace
}  // namespace kavo::connectors
