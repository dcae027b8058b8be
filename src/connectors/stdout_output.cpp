#include "connectors/stdout_output.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "connectors/context.hpp"
#include "connectors/output_records.hpp"
#include "connectors/plugin_record.hpp"
#include "connectors/sink_loop.hpp"
#include "util/async/blocking.hpp"
#include "util/io/stdout_writer.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::connectors {
namespace {

constexpr std::string_view kType = "stdout";

// This output records no outcome events, so standard error is the only place
// its user can learn why nothing was printed. A template that fails for one
// event mostly fails for every event of its kind, and a line per event would
// flood it: the reason is shown for the first event of each kind, the rest
// are counted, and the counts are written when the output's task ends (with
// the handler that owns this).
class RenderFailures {
 public:
  explicit RenderFailures(std::string output) : output_(std::move(output)) {}
  RenderFailures(const RenderFailures&) = delete;
  RenderFailures& operator=(const RenderFailures&) = delete;
  ~RenderFailures() {
    std::string text;
    for (const auto& [kind, more] : more_) {
      if (more == 0) continue;
      text += one_line("kavo: output '" + output_ + "' could not render " + std::to_string(more) +
                       " more " + kind + " event(s)");
    }
    if (!text.empty()) (void)util::write_all(2, text);
  }

  // The line to write for this failure, or nothing when its kind was told.
  [[nodiscard]] std::optional<std::string> note(std::string_view kind, const std::string& error) {
    auto [seen, first] = more_.try_emplace(std::string(kind), 0);
    if (!first) {
      ++seen->second;
      return std::nullopt;
    }
    return one_line("kavo: output '" + output_ + "' could not render " + std::string(kind) + ": " +
                    error);
  }

 private:
  static std::string one_line(const std::string& text) {
    return util::escape_controls(text, util::Newline::Replace) + "\n";
  }

  std::string output_;
  std::map<std::string, std::uint64_t, std::less<>> more_;  // kind -> failures after the first
};

class StdoutSink final : public OutboundSink {
 public:
  StdoutSink(StdoutConfig config, util::TemplateEnv env)
      : config_(std::move(config)),
        env_(std::make_shared<const util::TemplateEnv>(std::move(env))) {}

  asio::awaitable<std::expected<PluginHandle, ConnectorError>> start(
      std::string name, PluginStartContext context) override {
    auto executor = co_await asio::this_coro::executor;
    const bool newline = config_.newline;
    auto env = env_;
    // The template was compiled when the entry was built; the same text would
    // compile the same way again, so each event only renders it.
    // The handler runs one event at a time, so the failures need no lock.
    auto failures = std::make_shared<RenderFailures>(name);
    EventHandler write = [env, newline,
                          failures](events::SharedEvent event) -> asio::awaitable<void> {
      auto rendered = render_event_template(*env, "body", event_template_context(*event));
      if (!rendered) {
        auto line = failures->note(event->kind.kind_tag(), rendered.error());
        if (!line) co_return;
        (void)co_await util::blocking(
            [line = std::move(*line)] { return !util::write_all(2, line); });
        co_return;
      }
      std::string text = with_line_end(std::move(*rendered), newline);
      // A closed or full standard output must not hold the runtime's threads;
      // its failures (EPIPE included) are dropped.
      (void)co_await util::blocking(
          [text = std::move(text)] { return util::stdout_writer().try_write(text).has_value(); });
    };
    co_return start_sink_loop(std::move(executor), std::move(name), std::string(kType), context.bus,
                              normalise_on_names(config_.on), std::move(write),
                              Deliveries::EachProcess);
  }

 private:
  StdoutConfig config_;
  std::shared_ptr<const util::TemplateEnv> env_;
};

class StdoutFactory final : public plugin::PluginFactory<OutboundSink> {
 public:
  std::string_view type_name() const override { return kType; }
  std::vector<std::string> unknown_keys(const util::YamlValue& entry) const override {
    return keys_left_unread(entry, read_stdout_config);
  }
  std::expected<std::unique_ptr<OutboundSink>, std::string> build(
      std::string, util::YamlValue entry) const override {
    auto config = read_stdout_config(entry);
    if (!config) return std::unexpected(std::move(config.error()));
    util::TemplateEnv env;
    if (auto added = env.add("body", config->template_text); !added)
      return std::unexpected("template: " + added.error().message());
    return std::make_unique<StdoutSink>(std::move(*config), std::move(env));
  }
};

}  // namespace

plugin::PluginFactoryPtr<OutboundSink> make_stdout_factory() {
  return std::make_shared<const StdoutFactory>();
}

}  // namespace kavo::connectors
