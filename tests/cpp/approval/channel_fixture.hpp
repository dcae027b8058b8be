// A real store and bus in a temporary folder, a runtime to drive them, and a
// terminal over pipes, for the channel and replay tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "terminal/pipe_terminal.hpp"
#include "util/async/runtime.hpp"
#include "util/sqlite/sqlite.hpp"

// ASSERT_TRUE for coroutine bodies, which cannot `return` from a test.
#define KAVO_CO_ASSERT(condition)           \
  if (!(condition)) {                       \
    ADD_FAILURE() << "failed: " #condition; \
    co_return;                              \
  }

namespace kavo::approval::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The event is always recorded on stream "pipeline-p-1"; payload_stream changes just the stream
// named inside the payload, so a test can make the two disagree. A fresh correlation id is drawn
// on each call, which lets a test check that an answer carries its own request's id.
inline events::Event approval_request(std::string id, std::string channel,
                                      std::string payload_stream = "pipeline-p-1",
                                      std::optional<std::string> explanation = std::nullopt) {
  return events::Event::create("pipeline-p-1",
                               events::ApprovalRequested{.approval_id = std::move(id),
                                                         .stream_id = std::move(payload_stream),
                                                         .description = "run make",
                                                         .explanation = std::move(explanation),
                                                         .channel = std::move(channel)},
                               "orchestrator")
      .with_correlation(util::Uuid::new_v4());
}

// Built like approval_request, with the same fixed recording stream and fresh correlation id, so
// both kinds can go through one test table.
inline events::Event reasoning_request(std::string id, std::string channel,
                                       std::string payload_stream = "pipeline-p-1") {
  return events::Event::create("pipeline-p-1",
                               events::ReasoningRequested{.request_id = std::move(id),
                                                          .stream_id = std::move(payload_stream),
                                                          .prompt = "Which branch?",
                                                          .channel = std::move(channel)},
                               "orchestrator")
      .with_correlation(util::Uuid::new_v4());
}

// Suspends the calling coroutine without blocking its thread, so other work on a single-threaded
// runtime goes on during the wait.
inline asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  // The timer lives in the coroutine frame and must outlast the wait below, since destroying a
  // timer cancels its wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

// Holds what a test needs on disk and in memory. run() is the bridge from a plain test body to the
// coroutines of store and bus. Members are destroyed in reverse order of declaration, so their
// order here matters.
class ChannelFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the pattern must be a writable string and
    // afterwards holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "kavo-chan-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto opened =
        events::store::open_store(events::store::StoreBackend::Sqlite{dir_ / "events.db"});
    // A fatal failure here makes GoogleTest skip the test body but still call TearDown, which
    // copes with null pointers.
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = *opened;
    bus_ = std::make_shared<events::EventBus>(store_);
  }
  void TearDown() override {
    // The bus was built over the store and goes first; the fixture's own references are dropped
    // before the folder is removed.
    bus_.reset();
    store_.reset();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(dir_, ignored);
  }

  // Blocks the calling thread until the task is done and hands back its result.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Appends straight to the store, as an earlier process would have.
  void store(events::Event event) { ASSERT_TRUE(run(store_->append(event)).has_value()); }

  // Adds `copies` rows holding the first row's event, in one raw statement.
  void exec_copies_of_first_row(int copies) {
    // A second connection to the same database file, so these rows go past the bus and the store's
    // append.
    auto db = util::sqlite::Connection::open(dir_ / "events.db");
    ASSERT_TRUE(db.has_value());
    // The recursive part counts i from 1 to copies, and each i gives one row "copy-i" with
    // sequence i on the stream "copies". The rest comes from the row with id 1, so without such a
    // row nothing is inserted. Zero copies would still insert one, because the count starts before
    // its limit is tested.
    const std::string sql =
        "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(copies) +
        ") SELECT 'copy-' || i, 'copies', i, t.timestamp, t.kind_tag, t.data, t.source FROM n "
        "JOIN events t ON t.id = 1;";
    ASSERT_TRUE(db->execute_batch(sql.c_str()).has_value());
  }

  // The events of the log, in order.
  std::vector<events::Event> log() {
    std::vector<events::Event> out;
    // Reads from the start and takes at most 100000 events; value() throws if the read failed.
    for (auto& [id, event] : run(store_->read_all_with_global_seq(0, 100000)).value()) {
      out.push_back(std::move(event));
    }
    return out;
  }

  std::filesystem::path dir_;
  // Before the runtime: prompts the runtime still holds refer to it.
  kavo::testing::PipeTerminal term_;
  util::CurrentThreadRuntime runtime_;
  // store() and log() use this pointer directly, so they keep working when a derived fixture puts
  // a failing store under bus_.
  events::store::EventStorePtr store_;
  events::EventBusPtr bus_;
};

}  // namespace kavo::approval::testing
