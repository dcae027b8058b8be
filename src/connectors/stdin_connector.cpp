/*
 * Publishes lines from a line reader as inbound messages, each with a pipeline request when the
 * config names a pipeline. The factory reads the config and builds a connector; start moves that
 * config into a LineTask, spawns its loop and returns a handle sharing the loop's shutdown token.
 */
#include "connectors/stdin_connector.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "connectors/inbound_records.hpp"
#include "connectors/lines.hpp"
#include "connectors/plugin_record.hpp"
#include "connectors/publish.hpp"
#include "util/terminal/line_reader.hpp"
#include "util/text/utf8.hpp"

namespace kavo::connectors {
namespace {

// Holds what the loop uses after the connector instance is gone. `lines` is only borrowed and must
// outlive the task.
struct LineTask {
  StdinConfig config;
  std::string name;
  util::LineReader* lines;
  events::EventBusPtr bus;
  util::CancellationToken shutdown;
  ConnectorRequests requests;

  asio::awaitable<void> run() const {
    using namespace asio::experimental::awaitable_operators;
    // Views this object's own strings, which stay put for as long as the spawned coroutine holds
    // the task.
    const std::string_view stream =
        config.stream_id ? std::string_view(*config.stream_id) : std::string_view(name);
    for (;;) {
      // Checked before the race below, where a line already waiting could win against a signal
      // already given and keep the loop publishing.
      if (shutdown.is_cancelled()) co_return;
      auto next = co_await (lines->read_stream_line() || shutdown.wait());
      if (next.index() != 0) co_return;
      const std::optional<std::string>& read = std::get<0>(next);
      // End of input and read errors end the connector silently, and so does
      // a line that is not UTF-8.
      if (!read || !util::is_valid_utf8(*read)) co_return;
      std::string_view raw = *read;
      // "hi\n" becomes "hi"; a last line without a line end passes unchanged.
      if (raw.ends_with('\n')) raw.remove_suffix(1);
      const auto line = publishable_line(raw);
      // A line turned down here leaves no event, and reading goes on.
      if (!line) continue;
      std::optional<PipelineRequest> request;
      if (config.pipeline) {
        request = request_with_input(*config.pipeline, config.pipeline_input, *line);
      }
      // Failures are dropped; the next line is still read.
      (void)co_await publish_inbound(*bus,
                                     InboundMessage{name, stream, *line, util::Uuid::new_v4()},
                                     std::move(request), AfterFailedMessage::SkipRequest, requests);
    }
  }
};

class StdinConnector final : public InboundConnector {
 public:
  StdinConnector(StdinConfig config, util::LineReader* lines)
      : config_(std::move(config)), lines_(lines) {}

  asio::awaitable<std::expected<PluginHandle, ConnectorError>> start(
      std::string name, PluginStartContext context) override {
    util::CancellationToken shutdown;
    // The process's reader is made here, not at build: a build opens nothing.
    util::LineReader* lines = lines_ != nullptr ? lines_ : &util::stdin_lines();
    // The config is moved out, so an instance can be started only once.
    auto task =
        std::make_shared<const LineTask>(LineTask{std::move(config_), name, lines, context.bus,
                                                  shutdown, requests_made_again(context.router)});
    auto executor = co_await asio::this_coro::executor;
    // The task is passed as a parameter, not captured: the coroutine frame keeps its own copy of
    // the pointer, while a capture would die with the temporary lambda and leave run() on a
    // dangling object.
    util::JoinHandle joined = util::spawn(
        executor, [](auto held) -> asio::awaitable<void> { co_await held->run(); }(task));
    co_return PluginHandle{std::move(name), "stdin", shutdown, std::move(joined)};
  }

 private:
  StdinConfig config_;
  util::LineReader* lines_;
};

class StdinFactory final : public plugin::PluginFactory<InboundConnector> {
 public:
  explicit StdinFactory(util::LineReader* lines) : lines_(lines) {}
  std::string_view type_name() const override { return "stdin"; }
  // Uses the same reading as build, so both agree on which keys are known.
  std::vector<std::string> unknown_keys(const util::YamlValue& entry) const override {
    return keys_left_unread(entry, read_stdin_config);
  }
  std::expected<std::unique_ptr<InboundConnector>, std::string> build(
      std::string /*name*/, util::YamlValue entry) const override {
    auto config = read_stdin_config(entry);
    if (!config) return std::unexpected(std::move(config.error()));
    return std::make_unique<StdinConnector>(std::move(*config), lines_);
  }

 private:
  util::LineReader* lines_;
};

}  // namespace

// Null puts off the choice of reader until start, which then takes the process's own.
plugin::PluginFactoryPtr<InboundConnector> stdin_factory() {
  return std::make_shared<const StdinFactory>(nullptr);
}

// The reader is borrowed: it must outlive the factory, its connectors and their running tasks.
plugin::PluginFactoryPtr<InboundConnector> stdin_factory(util::LineReader& lines) {
  return std::make_shared<const StdinFactory>(&lines);
}

}  // namespace kavo::connectors
