// The three listings over a real store in a temporary folder, their text
// captured instead of written to standard output.

// The cases name only the fields they set; the rest keep their defaults.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "cli/chain_report.hpp"
#include "cli/event_listing.hpp"
#include "cli/run_listing.hpp"
#include "store/store_fixture.hpp"

namespace kavo::cli {
namespace {

using namespace events;
using events::store::testing::StoreFixture;

constexpr std::int64_t kTenOClock = 1767261600;  // 2026-01-01T10:00:00Z

// Builds an event at a fixed offset from ten o'clock, so that printed times are predictable. The
// second part of the timestamp is in nanoseconds: 250 ms becomes 250'000'000. Keep millis below
// 1000, as nothing carries over into the seconds.
Event at(std::string stream, EventKind kind, std::int64_t seconds, std::uint32_t millis = 0) {
  Event event = Event::create(std::move(stream), std::move(kind), "engine");
  event.timestamp = {kTenOClock + seconds, millis * 1'000'000};
  return event;
}

// Runs the listings against the fixture's store and returns the command result together with the
// printed text. Both are needed, since a failing verification still prints its report.
class ListingTest : public StoreFixture {
 public:
  void add(Event event) { append(event); }

  // The writer passed to body appends to the local text by reference. That holds because run()
  // returns the finished result before text is moved out, so the writer must not be kept for later
  // use.
  template <typename Body>
  std::pair<CommandResult, std::string> capture(Body body) {
    std::string text;
    CommandResult result = run(body([&text](std::string_view piece) { text.append(piece); }));
    return {std::move(result), std::move(text)};
  }

  std::pair<CommandResult, std::string> events(EventListOptions options) {
    return capture([&](WriteText w) { return list_events(store_, options, std::move(w)); });
  }
  std::pair<CommandResult, std::string> verify(std::optional<std::string> stream = {}) {
    return capture([&](WriteText w) { return verify_chains(store_, stream, std::move(w)); });
  }
  std::pair<CommandResult, std::string> runs(RunListOptions options) {
    return capture([&](WriteText w) { return list_runs(store_, options, std::move(w)); });
  }
};

TEST_F(ListingTest, EventLineLayout) {
  // With the last argument false, the header is indented by four spaces and the body by six.
  // Sequence 3 is padded to four digits before the separating space.
  Event event = at("r:step:a", ToolCallCompleted{"t1", "", "ok", false, 12, false}, 1, 250);
  event.sequence = 3;
  std::string out;
  append_event_lines(out, event, false);
  EXPECT_EQ(out,
            "    \x1b[2m#3    10:00:01.250\x1b[0m \x1b[32m\x1b[1mtool_call_completed\x1b[0m "
            "\x1b[2msource=engine\x1b[0m\n      \x1b[2m12ms ok\x1b[0m\n");

  Event request = at("r", PipelineRequested{"p", {{"a", "1"}, {"b", "2"}}}, 0);
  // Five digits overflow the four-digit column: the number is printed whole and pushes the time to
  // the right.
  request.sequence = 12345;
  // The ESC byte must come out as U+FFFD, which leaves "[31m" as plain text, so stored data cannot
  // recolour the terminal.
  request.source = "cli\x1b[31m";
  out.clear();
  append_event_lines(out, request, true);
  EXPECT_EQ(out,
            "\x1b[2m#12345 10:00:00.000\x1b[0m \x1b[36m\x1b[1mpipeline_requested\x1b[0m "
            "\x1b[2msource=cli\uFFFD[31m\x1b[0m\n"
            "  \x1b[2mpipeline: p\x1b[0m\n  \x1b[2m  a: 1\x1b[0m\n  \x1b[2m  b: 2\x1b[0m\n");

  // Tone 0 gets no dim on its body; an empty summary prints no body line; a CR
  // before a line feed is dropped.
  out.clear();
  // The closing reset is still written, although no dim code opened this body line.
  append_event_lines(out, at("r", LlmCallStarted{1, 2, 0}, 0), false);
  EXPECT_TRUE(out.ends_with("\n      iter=1 msgs=2 ~0k\x1b[0m\n")) << out;
  out.clear();
  append_event_lines(out, at("r", ResponseReady{"c", ""}, 0), false);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  out.clear();
  append_event_lines(out, at("r", ResponseReady{"c", "one\r\ntwo"}, 0), true);
  EXPECT_TRUE(out.ends_with("  \x1b[2mone\x1b[0m\n  \x1b[2mtwo\x1b[0m\n")) << out;
}

TEST_F(ListingTest, EventSelection) {
  // These take sequences 1 to 20 and the deletions 21 to 25, so the expected numbers below show
  // which filter was applied first.
  for (int i = 0; i < 20; ++i) add(at("s", AgentProcessingStarted{"c"}, i));
  for (int i = 0; i < 5; ++i) add(at("s", MemoryDeleted{"k" + std::to_string(i), 0}, 30 + i));

  // In a stream the kind filter comes first, then the limit.
  auto [ok, text] = events({.stream = "s", .kind = "memory_deleted", .limit = 2});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(text.starts_with(
      "\x1b[1mStream 's'\x1b[0m: 2 event(s) \x1b[2m(filtered: memory_deleted)\x1b[0m\n\n"));
  EXPECT_NE(text.find("#21"), std::string::npos);
  EXPECT_NE(text.find("#22"), std::string::npos);
  EXPECT_EQ(text.find("#23"), std::string::npos);

  // Over the whole log the limit comes first: the first 20 hold no deletion.
  EXPECT_EQ(events({.kind = "memory_deleted", .limit = 20}).second, "No events in the store.\n");
  // Raw mode prints nothing when there is no match, where the normal mode prints a sentence, so a
  // reader of the lines gets only JSON.
  EXPECT_EQ(events({.kind = "memory_deleted", .limit = 20, .raw = true}).second, "");
  EXPECT_EQ(events({.stream = "s", .limit = 0}).second, "No events found in stream 's'.\n");
  EXPECT_EQ(events({.stream = "none", .raw = true}).second, "");

  // Limit 22 reaches the first two deletions, 21 and 22. The header still counts the 25 events of
  // the stream, not the ones that pass the filter.
  const std::string header = events({.kind = "memory_deleted", .limit = 22}).second;
  EXPECT_TRUE(
      header.starts_with("\x1b[1mEvent store\x1b[0m: 1 stream(s), showing up to 22 event(s)\n"
                         "  \x1b[2ms\x1b[0m: 25 event(s)\n\n"))
      << header;

  // Raw lines are the event JSON with the stored sequence.
  const std::string raw = events({.limit = 1, .raw = true}).second;
  auto first = run(store_->read_all(0, 1)).value();
  EXPECT_EQ(raw, first.at(0).to_json_text() + "\n");
  EXPECT_NE(raw.find("\"sequence\":1,"), std::string::npos);
}

// The log is read in pages; the limit still means the first events in order.
TEST_F(ListingTest, RawListingAcrossPages) {
  // Alternates between two streams, so the result matches only if the order of the whole log is
  // kept rather than that of one stream after the other.
  for (int i = 0; i < 1300; ++i) add(at(i % 2 ? "odd" : "even", AgentProcessingStarted{"c"}, i));
  const auto expected = run(store_->read_all(0, 1100)).value();
  std::string joined;
  for (const Event& event : expected) joined += event.to_json_text() + "\n";
  EXPECT_EQ(events({.limit = 1100, .raw = true}).second, joined);
  // A limit far beyond the log must stop at its end, with 1300 lines and no event repeated.
  const std::string all = events({.limit = 1'000'000, .raw = true}).second;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1300);
}

TEST_F(ListingTest, VerifyReport) {
  EXPECT_EQ(verify().second, "No streams in the store. Nothing to verify.\n");
  // Stream b is written before a, yet the report lists a first: its order is by name, not by age.
  for (int i = 0; i < 3; ++i) add(at("b", AgentProcessingStarted{"c"}, i));
  for (int i = 0; i < 2; ++i) add(at("a", AgentProcessingStarted{"c"}, i));
  auto [ok, text] = verify();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(text,
            "  a: 2/2 events OK\n  b: 3/3 events OK\n\nAll 2 stream(s) verified successfully.\n");
  EXPECT_EQ(verify("b").second, "Stream 'b': 3 event(s) verified, hash chain intact.\n");
  EXPECT_EQ(verify("none").second, "Stream 'none': empty (nothing to verify).\n");

  // Deletes the rows directly in SQL, past the store's own methods, so the recorded head of a
  // still says sequence 2. That head is what tells a deleted stream from one that never existed,
  // which above was reported as merely empty.
  exec("DELETE FROM events WHERE stream_id = 'a'");
  auto [failed, report] = verify();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "hash chain verification failed for one or more streams");
  // A broken stream does not stop the pass: b is still checked and reported, and the success line
  // at the end is left out.
  EXPECT_EQ(report,
            "  a: FAILED \u2014 connection error: Stream truncated: head records sequence 2 but "
            "no hashed events remain (whole-stream deletion)\n  b: 3/3 events OK\n\n");
  // For a single named stream the cause is part of the error itself, not just of the printed
  // report.
  EXPECT_EQ(verify("a").first.error(),
            "stream 'a': hash chain BROKEN \u2014 connection error: Stream truncated: head "
            "records sequence 2 but no hashed events remain (whole-stream deletion)");
}

// Switches the process to UTC for as long as the object lives, so that the table's start times do
// not depend on the machine. It needs a named variable, since a temporary would restore the old
// zone at once. tzset makes the C library take up the changed TZ.
class UtcZone {
 public:
  UtcZone() {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which is different from TZ set to an empty string; the
  // destructor then removes the variable again.
  std::optional<std::string> saved_;
};

TEST_F(ListingTest, RunsTableAndLines) {
  const UtcZone utc;
  const std::string long_id = "pipeline-alpha-" + std::string(35, 'x');  // 50 bytes
  // The inputs are given as task, then lang, but the prompt column shows them in key order:
  // "lang=en task=hi".
  add(at(long_id, PipelineRequested{"alpha", {{"task", "hi"}, {"lang", "en"}}}, 180));
  // From 180 s to 182.5 s gives 2.5 s, shown as "2.500s" in the table and 2500 in the raw line.
  add(at(long_id, PipelineCompleted{"alpha", true, "out", std::nullopt}, 182, 500));
  add(at("pipeline-beta-1", PipelineRequested{"beta", {{"v", "\x1b[2J"}}}, 60));
  // The completion names another pipeline than the request, so it does not end this run: the row
  // stays "running" with a dash for its duration.
  add(at("pipeline-beta-1", PipelineCompleted{"other", true, std::nullopt, std::nullopt}, 61));
  add(at("pipeline-alpha-2", PipelineRequested{"alpha", {}}, 120));
  // Links the run to its parent, which the table shows after the prompt as "from <parent>:<step>"
  // with the parent id shortened.
  add(at("pipeline-alpha-2", ResumeForked{long_id, util::Uuid::new_v4(), "draft"}, 120));
  add(at("pipeline-alpha-2", PipelineCompleted{"alpha", false, std::nullopt, "boom"}, 3720));
  // A request in a step stream counts as a run too, which makes the total 4. As the oldest it is
  // the one that the limit of 3 leaves out.
  add(at("pipeline-alpha-2:step:draft", PipelineRequested{"nested", {}}, 0));

  auto [ok, table] = runs({.limit = 3});
  ASSERT_TRUE(ok.has_value());
  // The 50-byte id is cut to 19 bytes, "…" and 20 bytes; the column is 40 wide.
  const std::string cut_id = long_id.substr(0, 19) + "\u2026" + long_id.substr(30);
  EXPECT_EQ(
      table,
      "\x1b[1mRuns\x1b[0m: 4 total, showing 3\n\n"
      "  \x1b[2mstream                                    pipeline  started              "
      "duration  status   prompt\x1b[0m\n"
      "  " +
          cut_id +
          "  alpha     2026-01-01 10:03  2.500s    "
          "\x1b[32m\u2713 ok\x1b[0m  \x1b[2mlang=en task=hi\x1b[0m\n"
          "  pipeline-alpha-2                          alpha     2026-01-01 10:02  1:00:00   "
          "\x1b[31m\u2717 FAIL\x1b[0m  \x1b[2m\x1b[0m  "
          "\x1b[2m\u21A9 from pipeline-al\u2026xxxxxxxxxxxx:draft\x1b[0m\n"
          "  pipeline-beta-1                           beta      2026-01-01 10:01  \u2014       "
          "  \x1b[33m\u25F7 running\x1b[0m  \x1b[2mv=\uFFFD[2J\x1b[0m\n");

  // Raw lines carry the full 50-byte id and the start time with seconds and offset; the table
  // shortens both.
  auto [raw_ok, raw] = runs({.pipeline = "alpha", .limit = 1, .raw = true});
  ASSERT_TRUE(raw_ok.has_value());
  EXPECT_EQ(raw,
            "{\"duration_ms\":2500,\"error\":null,\"fork\":null,\"pipeline\":\"alpha\",\"prompt\":"
            "\"lang=en task=hi\",\"run_id\":\"" +
                long_id +
                "\",\"started_at\":\"2026-01-01T10:03:00+00:00\",\"status\":\"ok\","
                "\"stream_id\":\"" +
                long_id + "\"}\n");
  // Both alpha runs are printed, newest first, so the forked one is at the end. Its 3720 - 120 =
  // 3600 s appear as 3600000 ms.
  const std::string forked = runs({.pipeline = "alpha", .raw = true}).second;
  EXPECT_TRUE(forked.ends_with(
      "{\"duration_ms\":3600000,\"error\":\"boom\",\"fork\":{\"fork_at_step\":\"draft\","
      "\"parent_stream_id\":\"" +
      long_id +
      "\"},\"pipeline\":\"alpha\",\"prompt\":\"\",\"run_id\":\"pipeline-alpha-2\","
      "\"started_at\":\"2026-01-01T10:02:00+00:00\",\"status\":\"FAIL\",\"stream_id\":"
      "\"pipeline-alpha-2\"}\n"))
      << forked;

  // A pipeline name without runs gives the same sentence as an empty listing, although the store
  // holds runs of other pipelines.
  EXPECT_EQ(runs({.pipeline = "gamma"}).second, "No runs recorded yet.\n");
  EXPECT_EQ(runs({.pipeline = "gamma", .raw = true}).second, "");
}

// Requests recorded with a settled claim by a process without a router never
// run: listed as not run with the reason, each under the run id it always had.
// A request left for serve, or one whose run began, keeps its status.
TEST_F(ListingTest, RequestsRecordedWithoutARouterAreListedNotRun) {
  const UtcZone utc;
  // As a connector writes them: its name is their source.
  auto connector = [](Event event) {
    event.source = event.stream_id;
    return event;
  };
  // Stores the event together with a claim, passing the event's own id along. The ASSERT inside
  // leaves only this lambda, so a failed claim is reported but the test goes on.
  auto record = [this](Event event, store::ClaimStep step) {
    const std::string id = event.id.to_string();
    ASSERT_EQ(run(store_->append_claiming(event, id, step))->outcome, store::ClaimOutcome::Claimed);
  };
  Event first = connector(at("inbox", PipelineRequested{"greet", {{"who", "ada"}}}, 60));
  const util::Uuid first_id = first.id;
  add(first);
  Event started = at("inbox", WorkflowStarted{"pipeline: greet", 1}, 61);
  // Ties the start to the first request by its id, which was saved above for this purpose. The
  // stream holds three requests, so the stream name alone would not say which one began.
  started.causation_id = first_id;
  record(started, store::ClaimStep::Start);
  add(at("inbox", PipelineCompleted{"greet", true, std::nullopt, std::nullopt}, 62));
  record(connector(at("inbox", PipelineRequested{"greet", {{"who", "grace"}}}, 120)),
         store::ClaimStep::Record);
  // Added without any claim, as a request that still waits for `kavo serve`; it must be listed as
  // running, not as not_run.
  add(connector(at("inbox", PipelineRequested{"greet", {{"who", "alan"}}}, 180)));
  record(connector(at("ticker", PipelineRequested{"tick", {}}, 240)), store::ClaimStep::Record);

  auto [ok, raw] = runs({.raw = true});
  ASSERT_TRUE(ok.has_value());
  const std::string reason =
      "recorded by a command that runs no router (`kavo run`, `kavo resume` or `kavo mcp "
      "serve`); only `kavo serve` runs connector requests";
  // Newest first: ticker, then inbox#3, #2 and #1. Requests sharing a stream are numbered in the
  // order they were written, and the one that never ran keeps its number, so alan stays #3. The
  // single request in ticker goes by the bare stream name. A not_run line has a null duration and
  // carries the reason in its error field.
  EXPECT_EQ(raw,
            "{\"duration_ms\":null,\"error\":\"" + reason +
                "\",\"fork\":null,\"pipeline\":\"tick\",\"prompt\":\"\",\"run_id\":\"ticker\","
                "\"started_at\":\"2026-01-01T10:04:00+00:00\",\"status\":\"not_run\","
                "\"stream_id\":\"ticker\"}\n"
                "{\"duration_ms\":null,\"error\":null,\"fork\":null,\"pipeline\":\"greet\","
                "\"prompt\":\"who=alan\",\"run_id\":\"inbox#3\",\"started_at\":"
                "\"2026-01-01T10:03:00+00:00\",\"status\":\"running\",\"stream_id\":\"inbox\"}\n"
                "{\"duration_ms\":null,\"error\":\"" +
                reason +
                "\",\"fork\":null,\"pipeline\":\"greet\",\"prompt\":\"who=grace\",\"run_id\":"
                "\"inbox#2\",\"started_at\":\"2026-01-01T10:02:00+00:00\",\"status\":\"not_run\","
                "\"stream_id\":\"inbox\"}\n"
                "{\"duration_ms\":2000,\"error\":null,\"fork\":null,\"pipeline\":\"greet\","
                "\"prompt\":\"who=ada\",\"run_id\":\"inbox#1\",\"started_at\":"
                "\"2026-01-01T10:01:00+00:00\",\"status\":\"ok\",\"stream_id\":\"inbox\"}\n");

  // In the table the status is dim with a dash, unlike the coloured marks of ok, FAIL and running.
  const std::string table = runs({.pipeline = "tick"}).second;
  EXPECT_NE(table.find("  \x1b[2m\u2013 not_run\x1b[0m  "), std::string::npos) << table;
}

}  // namespace
}  // namespace kavo::cli
