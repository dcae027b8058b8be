/*
 * Appends a rendered template to a file for each event handed to the sink, then publishes how the
 * delivery went. The factory compiles the template, start resolves the path and puts both into a
 * shared constant record, and the sink loop is given a handler that works from that record. The
 * file is opened and closed for each append, so no descriptor is held between events.
 */
#include "connectors/file_append.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "connectors/context.hpp"
#include "connectors/output_records.hpp"
#include "connectors/plugin_record.hpp"
#include "connectors/sink_loop.hpp"
#include "util/async/blocking.hpp"
#include "util/process/unique_fd.hpp"

namespace kavo::connectors {
namespace {

constexpr std::string_view kType = "file_append";

std::string os_message(int error) {
  return std::system_category().message(error);
}

// A relative path (an empty one included) is taken from the project directory.
std::string resolve_path(const std::filesystem::path& project_root, const std::string& path) {
  // With the project at /work/app, "out/log.txt" becomes /work/app/out/log.txt, while
  // "/var/tmp/log.txt" stays as it is. Parts such as ".." are kept, since nothing here normalises
  // the path.
  if (path.starts_with('/')) return path;
  return (project_root / path).string();
}

struct Delivery {
  std::string sink_name;
  std::string path;
  bool newline;
  std::shared_ptr<const util::TemplateEnv> env;
  events::EventBusPtr bus;
};

// `delivery` is a reference used across suspensions, so the handler that owns the record must
// outlive this coroutine. The event is taken by value, which lets the coroutine hold its own
// share.
asio::awaitable<void> append_event(const Delivery& delivery, events::SharedEvent event) {
  // A file write has no status number, so success is reported as 200. A failed render or append
  // replaces it with an error text, and both cases go through the same publish at the end.
  std::expected<std::uint16_t, std::string> outcome = std::uint16_t{200};
  auto rendered = render_event_template(*delivery.env, "body", event_template_context(*event));
  if (!rendered) {
    outcome = std::unexpected(std::move(rendered.error()));
  } else {
    std::string text = with_line_end(std::move(*rendered), delivery.newline);
    // File calls can block, so they run on the blocking pool. The job owns its path and text and
    // does not refer back to this coroutine.
    auto appended = co_await util::blocking(
        [path = delivery.path, text = std::move(text)] { return append_to_file(path, text); });
    if (!appended) outcome = std::unexpected(std::move(appended.error()));
  }
  co_await publish_outcome(*delivery.bus, *event, delivery.sink_name, kType, std::move(outcome));
}

class FileAppendSink final : public OutboundSink {
 public:
  FileAppendSink(FileAppendConfig config, util::TemplateEnv env)
      : config_(std::move(config)),
        env_(std::make_shared<const util::TemplateEnv>(std::move(env))) {}

  asio::awaitable<std::expected<PluginHandle, ConnectorError>> start(
      std::string name, PluginStartContext context) override {
    auto executor = co_await asio::this_coro::executor;
    // The template was compiled when the entry was built; the same text would
    // compile the same way again, so each event only renders it.
    auto delivery = std::make_shared<const Delivery>(
        Delivery{name, resolve_path(context.project_root, config_.path), config_.newline, env_,
                 context.bus});
    EventHandler append = [delivery](events::SharedEvent event) {
      return append_event(*delivery, std::move(event));
    };
    co_return start_sink_loop(std::move(executor), std::move(name), std::string(kType), context.bus,
                              normalise_on_names(config_.on), std::move(append),
                              Deliveries::Taken);
  }

 private:
  FileAppendConfig config_;
  std::shared_ptr<const util::TemplateEnv> env_;
};

class FileAppendFactory final : public plugin::PluginFactory<OutboundSink> {
 public:
  std::string_view type_name() const override { return kType; }
  std::vector<std::string> unknown_keys(const util::YamlValue& entry) const override {
    return keys_left_unread(entry, read_file_append_config);
  }
  std::expected<std::unique_ptr<OutboundSink>, std::string> build(
      std::string, util::YamlValue entry) const override {
    auto config = read_file_append_config(entry);
    if (!config) return std::unexpected(std::move(config.error()));
    util::TemplateEnv env;
    // Compiling here makes a broken template fail the entry and not its first event. The name
    // "body" must match the one append_event renders.
    if (auto added = env.add("body", config->template_text); !added)
      return std::unexpected("template: " + added.error().message());
    return std::make_unique<FileAppendSink>(std::move(*config), std::move(env));
  }
};

}  // namespace

// Writes all of `text` or returns an error, but an error does not undo what was written: if 60 of
// 100 bytes went out and the next write fails, those 60 stay. An empty text still creates the
// file.
std::expected<void, std::string> append_to_file(const std::string& path, std::string_view text) {
  // O_APPEND places each write at the current end of the file, even when others append to it too.
  // O_CREAT makes a missing file but no missing directory, and the process's umask narrows the
  // mode.
  const int raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (raw < 0) return std::unexpected("open " + path + ": " + os_message(errno));
  util::UniqueFd fd(raw);
  while (!text.empty()) {
    const ssize_t written = ::write(fd.get(), text.data(), text.size());
    if (written < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return std::unexpected("write: " + os_message(errno));
    }
    // Without this exit, a write that takes no bytes would repeat forever.
    if (written == 0) return std::unexpected(std::string("write: failed to write whole buffer"));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // Nothing is buffered here, so there is nothing to flush; and the file is
  // not synced: an append is as durable as any other write of the system.
  return {};
}

plugin::PluginFactoryPtr<OutboundSink> make_file_append_factory() {
  return std::make_shared<const FileAppendFactory>();
}

}  // namespace kavo::connectors
