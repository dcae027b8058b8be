/*
 * Puts one stream under simultaneous appends from two threads, from many coroutines on one handle
 * and from two processes. The tests share one way of judging the result: the stream must hold the
 * sequences 1 to N in order, and verify_chain must count N rows. A lost, repeated or wrongly
 * linked append breaks one of the two.
 */
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "store_fixture.hpp"

namespace kavo::events::store::testing {
namespace {

using ConcurrencyTest = StoreFixture;

// Sorts nothing itself: it keeps the order read_stream gives, so comparing with one_to checks the
// order as well as gaps and repeats. A failed read is reported and yields an empty list.
std::vector<std::uint64_t> sorted_sequences(StoreFixture& f, const std::string& stream) {
  auto events = f.run(f.store_->read_stream(stream, 0));
  EXPECT_TRUE(events.has_value());
  std::vector<std::uint64_t> out;
  for (const Event& e : events.value_or(std::vector<Event>{})) out.push_back(e.sequence);
  return out;
}

std::vector<std::uint64_t> one_to(std::uint64_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

// Two store objects on one file, each used from its own thread and runtime.
TEST_F(ConcurrencyTest, TwoStoreObjectsInTwoThreadsShareOneChain) {
  constexpr int kPerThread = 50;
  // Each thread opens its own store and drives it with its own runtime, so the two meet only in
  // the file. A failed ASSERT inside the lambda ends that worker alone; the joins and the checks
  // below still run.
  auto worker = [this] {
    auto other = open_store(StoreBackend::Sqlite{path_});
    ASSERT_TRUE(other.has_value());
    util::CurrentThreadRuntime runtime;
    for (int i = 0; i < kPerThread; ++i) {
      Event event = make_event("shared");
      auto sequence = runtime.block_on((*other)->append(event));
      ASSERT_TRUE(sequence.has_value()) << sequence.error().message();
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(sorted_sequences(*this, "shared"), one_to(2 * kPerThread));
  EXPECT_EQ(run(store_->verify_chain("shared")).value_or(0), 2u * kPerThread);
}

// Takes the pointer by value so that the coroutine's frame holds its own copy while suspended. The
// event lives in the same frame, which keeps the reference given to append valid until it
// finishes.
boost::asio::awaitable<void> append_one(EventStorePtr store) {
  Event event = make_event("one");
  auto sequence = co_await store->append(event);
  EXPECT_TRUE(sequence.has_value());
  EXPECT_EQ(event.sequence, sequence.value_or(0));
}

boost::asio::awaitable<void> append_many(EventStorePtr store, int count) {
  std::vector<util::JoinHandle> tasks;
  auto executor = co_await boost::asio::this_coro::executor;
  // Spawns the whole batch before the first join; joining inside this loop would run the appends
  // one after another and test nothing.
  for (int i = 0; i < count; ++i) tasks.push_back(util::spawn(executor, append_one(store)));
  for (auto& task : tasks) co_await task.join();
}

// Many appends in flight on one handle are served one at a time, in order.
TEST_F(ConcurrencyTest, AppendsThroughOneHandleAreSerialised) {
  run(append_many(store_, 40));
  EXPECT_EQ(sorted_sequences(*this, "one"), one_to(40));
  EXPECT_EQ(run(store_->verify_chain("one")).value_or(0), 40u);
}

// Two processes append to one stream at once through the probe: every append
// succeeds, the sequences are 1..N and the chain verifies.
TEST_F(ConcurrencyTest, TwoProcessesAppendingToOneStream) {
  constexpr int kPerProcess = 200;
  const std::string probe = std::string(KAVO_BINARY_DIR) + "/kavo-probe";
  for (const char* name : {"a", "b"}) {
    // The stream is closed at the end of each pass, so both input files are complete before the
    // probes start.
    std::ofstream lines(dir_ / (std::string(name) + ".jsonl"));
    for (int i = 0; i < kPerProcess; ++i) lines << make_event("race").to_json_text() << "\n";
  }
  const std::string d = dir_.string();
  // Both probes run in the background of one subshell. A plain "wait" returns 0 whatever their
  // exit codes were, so the status checked below doesn't tell whether they succeeded; the error
  // and output files do.
  const std::string command = "cd '" + d + "' && ('" + probe +
                              "' append events.db < a.jsonl > a.out 2> a.err & '" + probe +
                              "' append events.db < b.jsonl > b.out 2> b.err & wait)";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const char* name : {"a", "b"}) {
    std::ifstream err(dir_ / (std::string(name) + ".err"));
    std::stringstream text;
    text << err.rdbuf();
    EXPECT_EQ(text.str(), "") << name;
    std::ifstream out(dir_ / (std::string(name) + ".out"));
    int lines = 0;
    for (std::string line; std::getline(out, line);) ++lines;
    EXPECT_EQ(lines, kPerProcess) << name;
  }
  EXPECT_EQ(sorted_sequences(*this, "race"), one_to(2 * kPerProcess));
  EXPECT_EQ(run(store_->verify_chain("race")).value_or(0), 2u * kPerProcess);
}

}  // namespace
}  // namespace kavo::events::store::testing
