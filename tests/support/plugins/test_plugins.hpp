// Plugin types for tests, usable in both the `connectors:` and `outputs:`
// sections. Each one notes its start and stop in `plugins.log` in the project
// root, so a test can see the order things happened in.
//   test_marker:    start writes "<name> started"; its task waits for the
//                   cancel, then writes "<name> stopped". `fail: true` in the
//                   entry is refused with "refused by test".
//   test_stubborn:  start writes "<name> started"; its task ignores the cancel
//                   and sleeps 30 s.
//   test_failstart: start fails with "internal error: test start failure".
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "connectors/plugin.hpp"
#include "plugin/registry.hpp"

namespace kavo::test_plugins {

namespace asio = boost::asio;
using connectors::ConnectorError;
using connectors::PluginHandle;
using connectors::PluginStartContext;

inline void note(const std::filesystem::path& root, const std::string& line) {
  std::ofstream(root / "plugins.log", std::ios::app) << line << "\n";
}

enum class Behaviour { Marker, Stubborn, FailStart };

inline asio::awaitable<void> marker_task(util::CancellationToken token, std::filesystem::path root,
                                         std::string name) {
  co_await token.wait();
  note(root, name + " stopped");
}

inline asio::awaitable<void> stubborn_task() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
  co_await timer.async_wait(asio::use_awaitable);
}

template <typename Base>
class TestPlugin final : public Base {
 public:
  TestPlugin(Behaviour behaviour, std::string type)
      : behaviour_(behaviour), type_(std::move(type)) {}

  asio::awaitable<std::expected<PluginHandle, ConnectorError>> start(
      std::string name, PluginStartContext context) override {
    if (behaviour_ == Behaviour::FailStart) {
      co_return std::unexpected(ConnectorError::internal("test start failure"));
    }
    note(context.project_root, name + " started");
    auto executor = co_await asio::this_coro::executor;
    util::CancellationToken token;
    util::JoinHandle task =
        behaviour_ == Behaviour::Marker
            ? util::spawn(executor, marker_task(token, context.project_root, name))
            : util::spawn(executor, stubborn_task());
    co_return PluginHandle{std::move(name), type_, token, std::move(task)};
  }

 private:
  Behaviour behaviour_;
  std::string type_;
};

template <typename Base>
class TestPluginFactory final : public plugin::PluginFactory<Base> {
 public:
  TestPluginFactory(Behaviour behaviour, std::string type)
      : behaviour_(behaviour), type_(std::move(type)) {}

  std::string_view type_name() const override { return type_; }

  std::expected<std::unique_ptr<Base>, std::string> build(std::string,
                                                          util::YamlValue entry) const override {
    if (const auto* fail = entry.find("fail"); fail && fail->as_bool() && *fail->as_bool()) {
      return std::unexpected(std::string("refused by test"));
    }
    return std::make_unique<TestPlugin<Base>>(behaviour_, type_);
  }

 private:
  Behaviour behaviour_;
  std::string type_;
};

template <typename Base>
std::vector<plugin::PluginFactoryPtr<Base>> test_plugin_factories() {
  return {std::make_shared<TestPluginFactory<Base>>(Behaviour::Marker, "test_marker"),
          std::make_shared<TestPluginFactory<Base>>(Behaviour::Stubborn, "test_stubborn"),
          std::make_shared<TestPluginFactory<Base>>(Behaviour::FailStart, "test_failstart")};
}

}  // namespace kavo::test_plugins
