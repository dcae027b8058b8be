// A project folder with a real event store and bus, a runtime to drive
// connectors on, and the events they stored.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "connectors/plugin.hpp"
#include "entry_yaml.hpp"
#include "events/bus.hpp"
#include "events/payloads.hpp"
#include "events/store/factory.hpp"
#include "plugin/registry.hpp"
#include "util/async/runtime.hpp"
#include "util/async/test_support.hpp"

namespace kavo::connectors::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a connector test a fresh temporary project folder, an SQLite event store inside it and a
// bus built over that store. A test starts a connector through `start`, waits for its task with
// `join`, and reads what was published back from the same store with `stored` or `message_texts`.
// Coroutines are driven to their end by `run` on the fixture's one runtime. A connector without an
// end of its own must be cancelled through its handle before `join`.
class ConnectorFixture : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavo-connectors-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer, and `root_`
    // may only be taken from `pattern` after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto opened =
        events::store::open_store(events::store::StoreBackend::Sqlite{root_ / "events.db"});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::move(*opened);
    bus_ = std::make_shared<events::EventBus>(store_);
  }
  void TearDown() override {
    // The bus was built over the store, so it goes first. Both are released before the folder that
    // holds events.db is deleted.
    bus_.reset();
    store_.reset();
    std::error_code ignored;
    // The error_code overload keeps a failed deletion from throwing out of the teardown.
    fs::remove_all(root_, ignored);
  }

  template <typename T>
  T run(asio::awaitable<T> body) {
    return runtime_.block_on(util::testing::within(20s, std::move(body)));
  }

  void write_file(const fs::path& path, std::string_view text) {
    // Binary mode keeps carriage returns and invalid UTF-8 bytes as the test wrote them. The
    // stream closes on return, so the file is complete before a connector reads it.
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  PluginStartContext context() const {
    return PluginStartContext{root_, bus_, nullptr, RouterInProcess::Running};
  }

  // Builds with `factory` and starts; the start's error text, or the handle.
  std::expected<PluginHandle, std::string> start(
      const ::kavo::plugin::PluginFactory<InboundConnector>& factory, std::string name,
      std::string_view yaml) {
    auto built = factory.build(name, entry_yaml(yaml));
    // The prefix tells a refused configuration from a failed start, whose text is passed on bare.
    // A test that compares the whole text thereby also checks which stage failed.
    if (!built) return std::unexpected("build: " + built.error());
    auto handle = run((*built)->start(name, context()));
    if (!handle) return std::unexpected(handle.error().message());
    // `built` goes out of scope here, while the task behind the returned handle may still be
    // running.
    return std::move(*handle);
  }

  void join(const PluginHandle& handle) { run(handle.task.join()); }

  std::vector<events::Event> stored() {
    auto events = run(store_->read_all(0, 100'000));
    EXPECT_TRUE(events.has_value());
    // A failed read has already been recorded as a test failure, so the empty list can't make a
    // test pass by mistake.
    return events ? *events : std::vector<events::Event>{};
  }

  // The texts of the stored UserMessageReceived events, in order.
  std::vector<std::string> message_texts() {
    std::vector<std::string> texts;
    for (const auto& event : stored()) {
      // Other kinds, such as the pipeline requests stored beside the messages, are skipped.
      if (const auto* m = std::get_if<events::UserMessageReceived>(&event.kind.payload())) {
        texts.push_back(std::get<llm::Message::User>(m->content.value).text);
      }
    }
    return texts;
  }

  // `events` are pairs of a message and its pipeline request, one pair per
  // text: both on `stream` from the connector `name`, sharing a correlation
  // id of their own, the request for `pipeline` with the text as `input`.
  static void expect_message_pairs(const std::vector<events::Event>& events,
                                   const std::string& stream, const std::string& name,
                                   const std::string& pipeline, const std::string& input,
                                   const std::vector<std::string>& texts) {
    // Guards the indexing below. It leaves only this helper, so the calling test goes on after a
    // mismatch.
    ASSERT_EQ(events.size(), 2 * texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const events::Event& message = events[2 * i];
      // Text i owns the events 2i and 2i + 1: with two texts, the second one (i = 1) is checked
      // against events 2 and 3.
      const events::Event& request = events[2 * i + 1];
      for (const events::Event* event : {&message, &request}) {
        EXPECT_EQ(event->stream_id, stream);
        EXPECT_EQ(event->source, name);
      }
      const auto& received = std::get<events::UserMessageReceived>(message.kind.payload());
      EXPECT_EQ(received.connector, name);
      EXPECT_EQ(std::get<llm::Message::User>(received.content.value).text, texts[i]);
      // Two absent ids would compare equal, so presence is required before the comparison.
      ASSERT_TRUE(message.correlation_id);
      EXPECT_EQ(message.correlation_id, request.correlation_id);
      // Compares with the message of the pair just before: for i = 1, event 2 against event 0.
      if (i > 0) EXPECT_NE(message.correlation_id, events[2 * i - 2].correlation_id);
      const auto& payload = std::get<events::PipelineRequested>(request.kind.payload());
      EXPECT_EQ(payload.pipeline, pipeline);
      // Comparing the whole map also fails on an additional input.
      EXPECT_EQ(payload.inputs, (std::map<std::string, std::string>{{input, texts[i]}}));
    }
  }

 protected:
  // Declared first and therefore destroyed last, after the store and bus members.
  util::CurrentThreadRuntime runtime_;
  fs::path root_;
  events::store::EventStorePtr store_;
  events::EventBusPtr bus_;
};

}  // namespace kavo::connectors::testing
