// Shared pieces of the runtime tests: a model that answers from a script and
// records what it was asked, and a fixture with a real store and bus in a
// temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "llm/provider.hpp"
#include "util/async/runtime.hpp"

namespace kavo::runtime::testing {

class ScriptedProvider final : public llm::LlmProvider {
 public:
  void push(llm::ChatResult reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  void push_text(std::string text) { push(llm::ChatResponse{llm::Message::assistant(text), {}}); }
  void push_calls(std::vector<llm::ToolCallInfo> calls, std::optional<std::string> text = {}) {
    push(llm::ChatResponse{llm::Message::assistant(std::move(text), std::move(calls)),
                           {1, 2, 0, 0}});
  }

  std::vector<llm::ChatRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::string debug_description() const override { return "ScriptedProvider"; }

  boost::asio::awaitable<llm::ChatResult> chat(const llm::ChatRequest& request) const override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (replies_.empty()) co_return std::unexpected(llm::LlmError::http("script used up"));
    auto reply = std::move(replies_.front());
    replies_.pop_front();
    co_return reply;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<llm::ChatResult> replies_;
  mutable std::vector<llm::ChatRequest> requests_;
};

inline std::filesystem::path make_temp_dir(const char* prefix = "kavo-runtime-") {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

class StoreBusFixture : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = make_temp_dir();
    auto opened =
        events::store::open_store(events::store::StoreBackend::Sqlite{dir_ / "events.db"});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = std::move(*opened);
    bus_ = std::make_shared<events::EventBus>(store_);
    provider_ = std::make_shared<ScriptedProvider>();
  }
  void TearDown() override {
    bus_.reset();
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  std::uint64_t append(std::string stream, events::EventKind kind, std::string source = "engine") {
    auto event = events::Event::create(std::move(stream), std::move(kind), std::move(source));
    auto seq = run(store_->append(event));
    EXPECT_TRUE(seq.has_value());
    return seq.value_or(0);
  }

  std::vector<events::Event> read(const std::string& stream) {
    auto events = run(store_->read_stream(stream, 0));
    EXPECT_TRUE(events.has_value());
    return events.value_or(std::vector<events::Event>{});
  }

  std::filesystem::path dir_;
  util::CurrentThreadRuntime runtime_;
  events::store::EventStorePtr store_;
  events::EventBusPtr bus_;
  std::shared_ptr<ScriptedProvider> provider_;
};

}  // namespace kavo::runtime::testing
