/*
 * Turns the text of a file into messages on the bus in two stages. start() reads the whole file
 * through util::blocking and fails if it cannot, so a bad path is a start error and not a task
 * that ends unnoticed. A spawned task then publishes from memory, awaiting each message before the
 * next, which keeps the file's order. That task owns its data through a shared ReadingTask and
 * never touches the connector, whose configuration start() moves out; one connector is therefore
 * good for one start().
 */
#include "connectors/file_read.hpp"

#include "connectors/inbound_records.hpp"
#include "connectors/lines.hpp"
#include "connectors/plugin_record.hpp"
#include "connectors/publish.hpp"
#include "connectors/text_file.hpp"
#include "util/async/blocking.hpp"

namespace kavo::connectors {
namespace {

struct ReadingTask {
  FileReadConfig config;
  std::string name;
  std::string text;
  events::EventBusPtr bus;
  util::CancellationToken shutdown;
  ConnectorRequests requests;

  asio::awaitable<void> publish(std::string_view line) const {
    std::optional<PipelineRequest> request;
    if (config.pipeline) {
      request = request_with_input(*config.pipeline, config.pipeline_input, line);
    }
    // Without a configured stream_id the connector's name is the stream, so a connector named
    // notes publishes its lines under notes.
    const InboundMessage message{
        name, config.stream_id ? std::string_view(*config.stream_id) : std::string_view(name), line,
        util::Uuid::new_v4()};
    // Failures are dropped; the next line is still published.
    (void)co_await publish_inbound(*bus, message, std::move(request),
                                   AfterFailedMessage::SkipRequest, requests);
  }

  asio::awaitable<void> run() const {
    if (config.mode == FileReadMode::Whole) {
      if (!shutdown.is_cancelled()) co_await publish(text);
      co_return;
    }
    LineCutter lines(text);
    while (auto line = lines.next()) {
      // The token is looked at between lines only: this loop does not break off a line whose
      // publishing has begun.
      if (shutdown.is_cancelled()) co_return;
      co_await publish(*line);
    }
  }
};

class FileReadConnector final : public InboundConnector {
 public:
  explicit FileReadConnector(FileReadConfig config) : config_(std::move(config)) {}

  asio::awaitable<std::expected<PluginHandle, ConnectorError>> start(
      std::string name, PluginStartContext context) override {
    const auto path = resolve_connector_path(context.project_root, config_.path);
    auto text = co_await util::blocking([path] { return read_utf8_file(path); });
    if (!text) {
      co_return std::unexpected(ConnectorError::invalid_configuration(
          "file_read '" + name + "': cannot read " + path.string() + ": " + text.error()));
    }
    util::CancellationToken shutdown;
    auto task = std::make_shared<const ReadingTask>(
        ReadingTask{std::move(config_), name, std::move(*text), context.bus, shutdown,
                    requests_made_again(context.router)});
    auto executor = co_await asio::this_coro::executor;
    // The lambda captures nothing and takes the task as a parameter, because a coroutine's frame
    // keeps its parameters but not its captures, which would be gone once this temporary lambda is
    // destroyed.
    util::JoinHandle joined = util::spawn(
        executor, [](auto held) -> asio::awaitable<void> { co_await held->run(); }(task));
    co_return PluginHandle{std::move(name), "file_read", shutdown, std::move(joined)};
  }

 private:
  FileReadConfig config_;
};

class FileReadFactory final : public plugin::PluginFactory<InboundConnector> {
 public:
  std::string_view type_name() const override { return "file_read"; }
  std::vector<std::string> unknown_keys(const util::YamlValue& entry) const override {
    return keys_left_unread(entry, read_file_read_config);
  }
  std::expected<std::unique_ptr<InboundConnector>, std::string> build(
      std::string /*name*/, util::YamlValue entry) const override {
    auto config = read_file_read_config(entry);
    if (!config) return std::unexpected(std::move(config.error()));
    return std::make_unique<FileReadConnector>(std::move(*config));
  }
};

}  // namespace

plugin::PluginFactoryPtr<InboundConnector> file_read_factory() {
  return std::make_shared<const FileReadFactory>();
}

}  // namespace kavo::connectors
