/*
 * Publishes a message at the occurrences of a cron schedule, from a task that runs until shutdown
 * or until the schedule has no further occurrence. The factory reads and checks the entry, the
 * connector moves the result into a shared constant task and spawns it, and the task then repeats
 * three steps: find the next occurrence, sleep until it, publish. The task and the returned handle
 * carry copies of one shutdown token, which the sleeps watch.
 */
#include "connectors/cron.hpp"

#include <algorithm>

#include "connectors/cancellable_sleep.hpp"
#include "connectors/plugin_record.hpp"
#include "connectors/publish.hpp"
#include "util/cron/next.hpp"
#include "util/time/time.hpp"

namespace kavo::connectors {
namespace {

using namespace std::chrono_literals;

// Long waits are cut into slices and the wall clock read again after each, so
// a machine that was suspended meanwhile still fires on time.
constexpr auto kLongestSlice = 60s;

// Negative when `when` has already passed. The nanos are made signed before subtracting, so a
// smaller value in `when` borrows from the seconds: from 10 s 900000000 ns to 12 s 100000000 ns is
// 2 s minus 0.8 s, or 1.2 s.
std::chrono::nanoseconds until(util::UtcTime when, util::UtcTime now) {
  return std::chrono::seconds(when.seconds - now.seconds) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(when.nanos) -
                                  static_cast<std::int64_t>(now.nanos));
}

// Holds its own configuration, schedule, name and token, so the loop does not depend on the
// connector object once start has returned.
struct CronTask {
  CronConfig config;
  util::CronSchedule schedule;
  std::string name;
  events::EventBusPtr bus;
  util::CancellationToken shutdown;
  ConnectorRequests requests;

  // False when the shutdown signal came first.
  asio::awaitable<bool> wait_until(util::UtcTime occurrence) const {
    auto delay = until(occurrence, util::now());
    // An occurrence already due still passes through a short sleep, so the loop cannot go round
    // without looking at the shutdown token.
    if (delay <= 0ns) co_return co_await sleep_unless_cancelled(1ms, shutdown);
    while (delay > 0ns) {
      // A wait of 150 s runs as 60 s, 60 s and about 30 s. The rest is measured anew each time, so
      // a clock set forward shortens the wait and one set back lengthens it.
      const auto slice = std::min<std::chrono::nanoseconds>(delay, kLongestSlice);
      if (!co_await sleep_unless_cancelled(slice, shutdown)) co_return false;
      delay = until(occurrence, util::now());
    }
    co_return true;
  }

  asio::awaitable<void> tick() const {
    const std::string text = config.content.value_or("cron tick from " + name);
    std::optional<PipelineRequest> request;
    if (config.pipeline) {
      request = PipelineRequest{*config.pipeline, {}};
      // check_cron_config has refused entries that have both `inputs` and `content`, and pipelines
      // with neither, so one of these branches applies. A `content` text becomes the single input
      // named by pipeline_input.
      if (!config.inputs.empty()) {
        request->inputs = config.inputs;
      } else if (config.content) {
        request->inputs.emplace(config.pipeline_input, *config.content);
      }
    }
    const std::string& stream = config.stream_id ? *config.stream_id : name;
    const InboundMessage message{name, stream, text, util::Uuid::new_v4()};
    // Publish failures are dropped: the schedule goes on.
    (void)co_await publish_inbound(*bus, message, std::move(request),
                                   AfterFailedMessage::SkipRequest, requests);
  }

  asio::awaitable<void> run() const {
    const util::TimeZoneOffsets& zone = util::process_time_zone();
    for (;;) {
      // The search starts from the current time, after the previous tick is done, and not from the
      // previous occurrence. Occurrences that passed during a slow publish are therefore not made
      // up for.
      auto occurrence = util::next_occurrence(schedule, util::now(), zone);
      if (!occurrence) co_return;
      if (!co_await wait_until(*occurrence)) co_return;
      co_await tick();
    }
  }
};

class CronConnector final : public InboundConnector {
 public:
  CronConnector(CronConfig config, util::CronSchedule schedule)
      : config_(std::move(config)), schedule_(schedule) {}

  asio::awaitable<std::expected<PluginHandle, ConnectorError>> start(
      std::string name, PluginStartContext context) override {
    util::CancellationToken shutdown;
    // The configuration is moved out of the connector here, so a connector can be started only
    // once.
    auto task =
        std::make_shared<const CronTask>(CronTask{std::move(config_), schedule_, name, context.bus,
                                                  shutdown, requests_made_again(context.router)});
    auto executor = co_await asio::this_coro::executor;
    // The task is passed as a parameter because the coroutine frame keeps its parameters. A
    // captured pointer would be destroyed with the temporary lambda while the coroutine is still
    // suspended.
    util::JoinHandle joined = util::spawn(
        executor, [](auto held) -> asio::awaitable<void> { co_await held->run(); }(task));
    co_return PluginHandle{std::move(name), "cron", shutdown, std::move(joined)};
  }

 private:
  CronConfig config_;
  util::CronSchedule schedule_;
};

class CronFactory final : public plugin::PluginFactory<InboundConnector> {
 public:
  std::string_view type_name() const override { return "cron"; }
  std::vector<std::string> unknown_keys(const util::YamlValue& entry) const override {
    return keys_left_unread(entry, read_cron_config);
  }
  std::expected<std::unique_ptr<InboundConnector>, std::string> build(
      std::string /*name*/, util::YamlValue entry) const override {
    auto config = read_cron_config(entry);
    if (!config) return std::unexpected(std::move(config.error()));
    auto schedule = check_cron_config(*config);
    if (!schedule) {
      return std::unexpected(ConnectorError::invalid_configuration(schedule.error()).message());
    }
    return std::make_unique<CronConnector>(std::move(*config), *schedule);
  }
};

}  // namespace

std::expected<util::CronSchedule, std::string> check_cron_config(const CronConfig& config) {
  const bool inputs_set = !config.inputs.empty();
  if (inputs_set && config.content) {
    return std::unexpected(
        std::string("cron: set either 'inputs:' or legacy 'content:', not both"));
  }
  // Without a pipeline neither key is required: tick then sends "cron tick from " followed by the
  // connector's name.
  if (!inputs_set && !config.content && config.pipeline) {
    return std::unexpected(
        std::string("cron: when 'pipeline:' is set, provide 'inputs:' (preferred) or 'content:'"));
  }
  auto schedule = util::parse_cron(config.cron);
  if (!schedule) {
    return std::unexpected("cron: invalid expression '" + config.cron + "': " + schedule.error());
  }
  return *schedule;
}

plugin::PluginFactoryPtr<InboundConnector> cron_factory() {
  return std::make_shared<const CronFactory>();
}

}  // namespace kavo::connectors
