// Reading one run's rows through the stream index gives what paging through
// the whole log and filtering gives.
#include <gtest/gtest.h>

#include <tuple>

#include "events/store/run_reads.hpp"
#include "store/store_fixture.hpp"

namespace kavo::events::store::testing {
namespace {

using Rows = std::vector<std::pair<std::uint64_t, Event>>;

class RunReadsTest : public StoreFixture {};

std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t>> ids(const Rows& rows) {
  std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t>> out;
  for (const auto& [global, event] : rows)
    out.emplace_back(global, event.stream_id, event.sequence);
  return out;
}

TEST_F(RunReadsTest, IndexedReadMatchesTheWholeLogScan) {
  // Streams that sort next to the run's or share its prefix must stay out.
  const std::vector<std::string> streams = {
      "run-1",  "run-1:step:a",  "run-1:step:b:inner", "run-1:stepx", "run-1:step",
      "run-10", "run-1x:step:a", "run-1:step;",        "other",       "run-1:step:"};
  for (int i = 0; i < 700; ++i) append(streams[static_cast<std::size_t>(i * 7 % 10)]);
  // More rows than the read walks as a row-id range from a cursor near the
  // end, so that reads from early cursors go through the stream index: the
  // same rows six times more, as later sequences of their streams.
  for (int copy = 1; copy <= 6; ++copy) {
    exec(
        "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
        "correlation_id, causation_id, source) SELECT lower(hex(randomblob(16))), stream_id, "
        "sequence + " +
        std::to_string(copy * 1000) +
        ", timestamp, kind_tag, data, correlation_id, causation_id, source FROM events "
        "WHERE id <= 700 ORDER BY id");
  }

  struct Case {
    std::string run;
    std::uint64_t after;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"run-1", 0, 10000},   {"run-1", 0, 3},     {"run-1", 333, 50},  {"run-1", 700, 10},
      {"run-1", 0, 0},       {"run-10", 5, 1000}, {"missing", 0, 10},  {"run-1x", 0, 1000},
      {"run-1", 4800, 1000}, {"run-1", 4899, 10}, {"run-1", 4900, 10}, {"run-10", 4000, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run + " after " + std::to_string(c.after) + " limit " + std::to_string(c.limit));
    auto indexed = run(read_run_with_global_seq(store_, c.run, c.after, c.limit));
    auto scanned = run(scan_run_with_global_seq(store_, c.run, c.after, c.limit));
    ASSERT_TRUE(indexed.has_value()) << indexed.error().message();
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
    EXPECT_EQ(ids(*indexed), ids(*scanned));
    for (const auto& [global, event] : *indexed) {
      EXPECT_GT(global, c.after);
      EXPECT_TRUE(event.stream_id == c.run || event.stream_id.starts_with(c.run + ":step:"))
          << event.stream_id;
    }
  }
  // The run itself, its step sub-streams and the bare prefix: 4 of every 10.
  EXPECT_EQ(run(read_run_with_global_seq(store_, "run-1", 0, 10000))->size(), 1960u);
}

TEST_F(RunReadsTest, AFailingReadReportsTheStoreError) {
  append("run-1");
  exec("DROP TABLE events;");
  auto rows = run(read_run_with_global_seq(store_, "run-1", 0, 10));
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().message().find("no such table"), std::string::npos)
      << rows.error().message();
}

}  // namespace
}  // namespace kavo::events::store::testing
