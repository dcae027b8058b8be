// How an output stops: it receives nothing more once signalled, handles what
// its queue holds while the grace lasts, and takes no delivery after it, so
// that what it never came to stays untaken for a process beside it. The end
// of the grace is played by cancelling the output's `abandon` token, which is
// what the grace's timer does.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "connectors/sink_loop.hpp"
#include "events/store/factory.hpp"
#include "store/passing_store.hpp"
#include "util/async/runtime.hpp"
#include "util/sqlite/sqlite.hpp"

namespace kavo::connectors::output_stop {
namespace {

namespace fs = std::filesystem;
using events::Event;

// Takings that wait until the test lets them go on, telling when one waits.
class HeldTakings final : public events::store::testing::PassingStore {
 public:
  using PassingStore::PassingStore;
  events::store::StoreTask<bool> take_delivery(std::string output, std::string event) override {
    waiting.cancel();
    co_await go_on.wait();
    co_return co_await PassingStore::take_delivery(std::move(output), std::move(event));
  }
  util::CancellationToken waiting;
  util::CancellationToken go_on;
};

class OutputStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kavo-output-stop-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto opened =
        events::store::open_store(events::store::StoreBackend::Sqlite{dir_ / "events.db"});
    ASSERT_TRUE(opened.has_value());
    store_ = std::move(*opened);
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  // An output whose every delivery notes its event's text and then waits
  // until `deliveries_go_on` is cancelled.
  PluginHandle start(const events::EventBusPtr& bus, Deliveries deliveries,
                     util::CancellationToken abandon) {
    EventHandler deliver = [this](events::SharedEvent event) -> asio::awaitable<void> {
      delivered_.push_back(event->kind.get_if<events::ResponseReady>()->content);
      delivering_.cancel();
      co_await deliveries_go_on_.wait();
    };
    return start_sink_loop(rt_.executor(), "out", "test", bus, KindSet{"response_ready"},
                           std::move(deliver), deliveries, std::move(abandon));
  }

  void publish(const events::EventBusPtr& bus, const std::string& text) {
    auto event = Event::create("run-1", events::ResponseReady{"c", text}, "agent");
    ids_[text] = event.id.to_string();
    ASSERT_TRUE(rt_.block_on(bus->publish(std::move(event))).has_value());
  }

  // The texts of the events whose delivery is noted in the log.
  std::vector<std::string> taken() {
    auto db = util::sqlite::Connection::open(dir_ / "events.db");
    EXPECT_TRUE(db.has_value());
    std::vector<std::string> texts;
    for (const auto& [text, id] : ids_) {
      auto stmt =
          db->prepare("SELECT 1 FROM delivery_claims WHERE output = 'out' AND event_id = ?1");
      EXPECT_TRUE(stmt.has_value());
      EXPECT_TRUE(stmt->bind_text(1, id).has_value());
      if (stmt->step().value_or(false)) texts.push_back(text);
    }
    return texts;
  }

  util::CurrentThreadRuntime rt_;
  fs::path dir_;
  events::store::EventStorePtr store_;
  std::map<std::string, std::string> ids_;  // text -> event id
  std::vector<std::string> delivered_;
  util::CancellationToken delivering_;
  util::CancellationToken deliveries_go_on_;
};

// The output is delivering e0 with e1..e3 queued when it is stopped; e4 is
// queued after the signal, while it still delivers e0.
TEST_F(OutputStopTest, AStoppedOutputHandlesItsQueueOnlyWhileTheGraceLasts) {
  struct Case {
    const char* what;
    Deliveries deliveries;
    bool grace_ends;  // while e0 is under way
    std::vector<std::string> delivered;
    std::vector<std::string> taken;
  };
  const std::vector<std::string> all = {"e0", "e1", "e2", "e3", "e4"};
  const std::vector<Case> cases = {
      {"taken, the grace lasting", Deliveries::Taken, false, all, all},
      {"taken, the grace ending", Deliveries::Taken, true, {"e0"}, {"e0"}},
      {"each process, the grace lasting", Deliveries::EachProcess, false, all, {}},
      {"each process, the grace ending", Deliveries::EachProcess, true, {"e0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_.reset();
    fs::remove(dir_ / "events.db");
    auto opened =
        events::store::open_store(events::store::StoreBackend::Sqlite{dir_ / "events.db"});
    ASSERT_TRUE(opened.has_value());
    store_ = std::move(*opened);
    auto bus = std::make_shared<events::EventBus>(store_);
    ids_.clear();
    delivered_.clear();
    delivering_ = {};
    deliveries_go_on_ = {};
    util::CancellationToken abandon;

    auto handle = start(bus, c.deliveries, abandon);
    for (const char* text : {"e0", "e1", "e2", "e3"}) publish(bus, text);
    rt_.block_on(delivering_.wait());
    // A delivery is taken as the output comes to its event, never as it is queued.
    EXPECT_EQ(taken(), c.deliveries == Deliveries::Taken ? std::vector<std::string>{"e0"}
                                                         : std::vector<std::string>{});
    handle.cancel.cancel();
    publish(bus, "e4");
    if (c.grace_ends) abandon.cancel();
    deliveries_go_on_.cancel();
    rt_.block_on(handle.task.join());
    EXPECT_EQ(delivered_, c.delivered);
    EXPECT_EQ(taken(), c.taken);
  }
}

// A taking still waiting for the log when the grace ends is not cut short:
// its delivery goes to the handler (which gives it up or makes it, as its
// type does), never left taken in the log and made by no one. The event
// queued behind it is not taken.
TEST_F(OutputStopTest, ATakingUnderWayWhenTheGraceEndsIsHandled) {
  auto held = std::make_shared<HeldTakings>(store_);
  auto bus = std::make_shared<events::EventBus>(held);
  util::CancellationToken abandon;
  deliveries_go_on_.cancel();
  auto handle = start(bus, Deliveries::Taken, abandon);
  publish(bus, "e0");
  publish(bus, "e1");
  rt_.block_on(held->waiting.wait());
  handle.cancel.cancel();
  abandon.cancel();
  held->go_on.cancel();
  rt_.block_on(handle.task.join());
  EXPECT_EQ(delivered_, std::vector<std::string>{"e0"});
  EXPECT_EQ(taken(), std::vector<std::string>{"e0"});
}

}  // namespace
}  // namespace kavo::connectors::output_stop
