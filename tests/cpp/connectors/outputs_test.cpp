// The local outputs (stdout, file_append) and what all outputs share: the `on`
// set, the newline rule, the outcome events and the drain at shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connectors/file_append.hpp"
#include "connectors/sink_loop.hpp"
#include "connectors/stdout_output.hpp"
#include "events/store/factory.hpp"
#include "store/passing_store.hpp"
#include "util/async/runtime.hpp"
#include "util/yaml/record_reader.hpp"

namespace kavo::connectors {
namespace {

namespace fs = std::filesystem;
using events::Event;

util::YamlValue yaml(const std::string& text) {
  util::YamlValue root;
  auto status = util::read_yaml_document(
      text,
      [&](util::YamlRecordReader& r, util::YamlNodeId node) { return r.read_value(node, root); });
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful status.
  EXPECT_TRUE(status) << status.error().to_string();
  return root;
}

// Each call draws a new correlation id, so a test can tell from an outcome which response it
// belongs to.
Event response(std::string content, std::string stream = "run-1") {
  return Event::create(std::move(stream), events::ResponseReady{"c", std::move(content)}, "agent")
      .with_correlation(util::Uuid::new_v4());
}

// CamelCase names become snake_case; others stay as they are, so `Response_Ready` and
// `responseready` match no event. An empty set takes every kind except two sorts of outcome, which
// are refused even when `on` names them: the output's own, and those of deliveries that were
// themselves triggered by an outcome. Without this, outputs would go on answering each other's
// deliveries.
TEST(OutputOnSet, NamesAndWhatAnOutputTakes) {
  EXPECT_EQ(normalise_on_name("ResponseReady"), "response_ready");
  EXPECT_EQ(normalise_on_name("PipelineCompleted"), "pipeline_completed");
  EXPECT_EQ(normalise_on_name("response_ready"), "response_ready");
  EXPECT_EQ(normalise_on_name("Response_Ready"), "Response_Ready");

  const Event ready = response("x");
  const Event own_outcome = Event::create(
      "run-1", events::OutboundDispatched{"out", "stdout", 200, "response_ready"}, "out");
  const Event other_outcome = Event::create(
      "run-1", events::OutboundFailed{"other", "http_post", "no", "response_ready"}, "other");
  const Event own_failure = Event::create(
      "run-1", events::OutboundFailed{"out", "file_append", "no", "response_ready"}, "out");
  // Another output's delivery of an outcome: a second round, never taken.
  const Event outcome_of_outcome = Event::create(
      "run-1", events::OutboundDispatched{"other", "file_append", 200, "outbound_failed"}, "other");
  const Event failed_outcome_of_outcome = Event::create(
      "run-1", events::OutboundFailed{"other", "file_append", "no", "outbound_dispatched"},
      "other");
  // Its source is `out`, like the output's name, but it is no outcome event, so it must still be
  // taken: the source alone does not make an event the output's own.
  const Event same_named_connector =
      Event::create("run-1", events::UserMessageReceived{llm::Message::user("hi"), "out"}, "out");
  struct Case {
    std::vector<std::string> on;
    const Event* event;
    bool takes;
  };
  const std::vector<Case> cases = {
      {{"ResponseReady"}, &ready, true},
      {{"response_ready"}, &ready, true},
      {{"responseready"}, &ready, false},
      {{"Response_Ready"}, &ready, false},
      {{}, &ready, true},
      {{}, &other_outcome, true},
      {{"OutboundFailed"}, &other_outcome, true},
      {{"OutboundDispatched"}, &other_outcome, false},
      {{}, &own_outcome, false},
      {{"OutboundDispatched"}, &own_outcome, false},
      {{"OutboundFailed"}, &own_failure, false},
      {{}, &outcome_of_outcome, false},
      {{"OutboundDispatched"}, &outcome_of_outcome, false},
      {{"OutboundFailed"}, &failed_outcome_of_outcome, false},
      {{}, &same_named_connector, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(output_takes(normalise_on_names(c.on), "out", *c.event), c.takes)
        << (c.on.empty() ? "" : c.on[0]) << " " << c.event->kind.kind_tag() << " by "
        << c.event->source;
}

// At most one line end is added. An empty text becomes a blank line, and with the rule off the
// text is left as it is.
TEST(OutputText, NewlineRule) {
  EXPECT_EQ(with_line_end("x", true), "x\n");
  EXPECT_EQ(with_line_end("x\n", true), "x\n");
  EXPECT_EQ(with_line_end("", true), "\n");
  EXPECT_EQ(with_line_end("x", false), "x");
  EXPECT_EQ(with_line_end("", false), "");
}

// Template errors show up at build, before anything starts. In `{{ event.content | nosuch }}` the
// expression fills columns 4 to 16 and the bar is at 18, so the filter's name is at column 20. The
// unclosed `{% if x %}` is 10 characters long, so its end is reported at column 11.
TEST(OutputFactories, ConfigurationErrors) {
  struct Case {
    plugin::PluginFactoryPtr<OutboundSink> factory;
    std::string entry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {make_file_append_factory(), "{type: file_append}", "missing field `path`"},
      {make_file_append_factory(), "{type: file_append, path: a.log}", "missing field `template`"},
      {make_file_append_factory(),
       "{type: file_append, path: a.log, template: x, newline: \"yes\"}",
       "newline: invalid type: string, expected a boolean"},
      {make_stdout_factory(), "{type: stdout, template: x, newline: \"yes\"}",
       "newline: invalid type: string, expected a boolean"},
      {make_stdout_factory(), "{type: stdout, template: '{{ event.content | nosuch }}'}",
       "template: unknown filter (line 1, column 20)"},
      {make_file_append_factory(), "{type: file_append, path: a, template: '{% if x %}'}",
       "template: unexpected end of template, expected 'endif' (line 1, column 11)"},
  };
  for (const auto& c : cases) {
    auto built = c.factory->build("n", yaml(c.entry));
    ASSERT_FALSE(built.has_value()) << c.entry;
    EXPECT_EQ(built.error(), c.error) << c.entry;
  }
  // Keys the output does not know are ignored and do not fail the build.
  EXPECT_TRUE(
      make_stdout_factory()->build("n", yaml("{type: stdout, template: x, other: 1}")).has_value());
}

// Gives each test its own directory, SQLite log and bus, with one single-threaded runtime. Outputs
// make progress while that runtime is driven by block_on, so publishing an event does not mean
// that its delivery is done: a test must call wait_outcome or stop before it looks at the files or
// the log.
class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the pattern has to be a string of its own
    // that can be changed.
    std::string pattern = (fs::temp_directory_path() / "kavo-outputs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto opened =
        events::store::open_store(events::store::StoreBackend::Sqlite{dir_ / "events.db"});
    ASSERT_TRUE(opened.has_value());
    store_ = std::move(*opened);
    bus_ = std::make_shared<events::EventBus>(store_);
    // Subscribed before a test can start an output, so that wait_outcome misses no outcome,
    // however early it is recorded.
    outcome_events_.emplace(bus_->subscribe_where([](const Event& event) {
      return event.kind.is<events::OutboundDispatched>() || event.kind.is<events::OutboundFailed>();
    }));
  }
  void TearDown() override {
    // The subscription goes before its bus and the bus before the store it was built on; the
    // directory with the database file is removed last.
    outcome_events_.reset();
    bus_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // Builds and starts an output whose relative paths are resolved against `dir_`.
  PluginHandle start(const plugin::PluginFactoryPtr<OutboundSink>& factory, const std::string& name,
                     const std::string& entry) {
    auto built = factory->build(name, yaml(entry));
    // There is no handle to return for an output that was not built, so the process ends here,
    // after the reason has been reported.
    if (!built) {
      ADD_FAILURE() << built.error();
      std::abort();
    }
    auto handle = rt_.block_on(
        (*built)->start(name, PluginStartContext{dir_, bus_, nullptr, RouterInProcess::Absent}));
    EXPECT_TRUE(handle.has_value());
    return std::move(*handle);
  }

  void publish(Event event) {
    auto published = rt_.block_on(bus_->publish(std::move(event)));
    ASSERT_TRUE(published.has_value());
  }

  // Waits until an output has recorded one more outcome.
  void wait_outcome() {
    // The time limit turns an outcome that never comes into a failed check instead of a test that
    // hangs.
    auto next = rt_.block_on(outcome_events_->recv_for(std::chrono::seconds(10)));
    ASSERT_TRUE(next.has_value());
  }

  // Stops the output as the runtime's shutdown does, and waits for its end.
  void stop(const PluginHandle& handle) {
    // The signal does not discard the queue: the output still handles what it holds, and join
    // returns once it has ended. After this the files and recorded outcomes are complete.
    handle.cancel.cancel();
    rt_.block_on(handle.task.join());
  }

  // Reads the log itself and not the subscription, so it returns every outcome recorded so far,
  // including those wait_outcome has already consumed.
  std::vector<Event> outcomes() {
    auto all = rt_.block_on(store_->read_all(0, 100000));
    EXPECT_TRUE(all.has_value());
    std::vector<Event> out;
    for (auto& event : *all)
      if (event.kind.is<events::OutboundDispatched>() || event.kind.is<events::OutboundFailed>())
        out.push_back(std::move(event));
    return out;
  }

  // A file that is missing reads as an empty string, so a test that must tell the two apart has to
  // ask for the file's existence.
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  util::CurrentThreadRuntime rt_;
  fs::path dir_;
  events::store::EventStorePtr store_;
  events::EventBusPtr bus_;
  std::optional<events::Subscription> outcome_events_;
};

TEST_F(OutputTest, FileAppendWritesLinesAndRecordsOutcomes) {
  const fs::path absolute = dir_ / "abs.log";
  // The block scalar ends the template with a newline and the second response brings its own, yet
  // each text ends up with a single line end: "one\ntwo\n".
  auto relative = start(make_file_append_factory(), "journal",
                        "type: file_append\npath: rel.log\non: [ResponseReady]\ntemplate: |\n"
                        "  {{ event.content }}\n");
  auto back_to_back =
      start(make_file_append_factory(), "raw",
            "{type: file_append, path: '" + absolute.string() +
                "', on: [response_ready], newline: false, template: '{{ event.kind }}'}");
  const Event first = response("one");
  publish(first);
  publish(response("two\n"));
  // This kind is in neither `on` set, so it adds nothing to the files and no outcome.
  publish(Event::create("run-1", events::WorkflowCompleted{true}, "x"));
  stop(relative);
  stop(back_to_back);

  EXPECT_EQ(read(dir_ / "rel.log"), "one\ntwo\n");
  EXPECT_EQ(read(absolute), "response_readyresponse_ready");
  // Two outputs with two responses each.
  ASSERT_EQ(outcomes().size(), 4u);
  std::vector<Event> recorded;
  for (auto& event : outcomes())
    if (event.source == "journal") recorded.push_back(std::move(event));
  ASSERT_EQ(recorded.size(), 2u);
  // The outcomes of one output stand in the order of its events, so the first belongs to `first`,
  // whose stream and correlation ids it must carry on.
  const auto& dispatched = *recorded[0].kind.get_if<events::OutboundDispatched>();
  EXPECT_EQ(dispatched.sink, "journal");
  EXPECT_EQ(dispatched.sink_type, "file_append");
  EXPECT_EQ(dispatched.status, 200);
  EXPECT_EQ(dispatched.triggered_by, "response_ready");
  EXPECT_EQ(recorded[0].source, "journal");
  EXPECT_EQ(recorded[0].stream_id, first.stream_id);
  EXPECT_EQ(recorded[0].correlation_id, first.correlation_id);
}

TEST_F(OutputTest, FileAppendFailsWhileTheDirectoryIsMissingThenRecovers) {
  auto handle = start(make_file_append_factory(), "out",
                      "{type: file_append, path: sub/out.log, on: [ResponseReady], template: '{{ "
                      "event.content }}'}");
  publish(response("lost"));
  // The first delivery must have failed before the directory is made; otherwise it might run
  // afterwards and find the directory there.
  wait_outcome();
  fs::create_directory(dir_ / "sub");
  publish(response("kept"));
  stop(handle);

  const auto recorded = outcomes();
  ASSERT_EQ(recorded.size(), 2u);
  const auto* failed = recorded[0].kind.get_if<events::OutboundFailed>();
  ASSERT_NE(failed, nullptr);
  // The reason gives the resolved path, not the relative one from the configuration. The second
  // delivery succeeds without a restart, so a failed open is not final.
  EXPECT_EQ(failed->reason,
            "open " + (dir_ / "sub/out.log").string() + ": No such file or directory");
  EXPECT_TRUE(recorded[1].kind.is<events::OutboundDispatched>());
  EXPECT_EQ(read(dir_ / "sub/out.log"), "kept\n");
}

// The template is well formed and so passes the build; it fails when it is rendered. `event.nope`
// alone is merely undefined, and the error comes from the access to `deeper` on it, at the second
// dot, column 14.
TEST_F(OutputTest, RenderErrorsAreRecordedAsFailures) {
  auto handle = start(make_file_append_factory(), "out",
                      "{type: file_append, path: out.log, template: '{{ event.nope.deeper }}'}");
  publish(response("x"));
  stop(handle);
  const auto recorded = outcomes();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind.get_if<events::OutboundFailed>()->reason,
            "attribute access on an undefined value (line 1, column 14)");
  // A failed rendering must not leave an empty file behind.
  EXPECT_FALSE(fs::exists(dir_ / "out.log"));
}

TEST_F(OutputTest, WithoutOnEachOutputTakesTheOthersDeliveriesOnceAndNoFurther) {
  auto a = start(make_file_append_factory(), "a",
                 "{type: file_append, path: a.log, template: '{{ event.kind }}'}");
  auto b = start(make_file_append_factory(), "b",
                 "{type: file_append, path: b.log, template: '{{ event.kind }}'}");
  publish(response("x"));
  publish(Event::create("run-1", events::WorkflowCompleted{true}, "x"));
  // Each output delivers the two events and the other's two deliveries.
  for (int i = 0; i < 8; ++i) wait_outcome();
  // Stopping `a` before all eight outcomes are in could end it before the last delivery of `b`
  // reaches its queue, and its file would then lack a line.
  stop(a);
  stop(b);
  for (const auto& log : {"a.log", "b.log"}) {
    std::string text = read(dir_ / log);
    std::vector<std::string> got;
    // Counts on every line ending in "\n", as file_append writes it by default; the step to the
    // next line starts from the position of that character.
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      got.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    // How the two outputs take turns is not fixed, so the lines are compared without regard to
    // order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"outbound_dispatched", "outbound_dispatched",
                                             "response_ready", "workflow_completed"}))
        << log << ": " << text;
  }
  // Two outputs with four deliveries each. The outcomes of the deliveries of outcomes are recorded
  // as well, but no output takes them, so the count stops here.
  EXPECT_EQ(outcomes().size(), 8u);
}

TEST_F(OutputTest, ShutdownDeliversWhatIsAlreadyQueued) {
  auto handle = start(make_file_append_factory(), "out",
                      "{type: file_append, path: out.log, on: [PipelineCompleted], template: '{{ "
                      "event.pipeline }}'}");
  // The signal comes first and the events are queued right behind it, before
  // the output runs again: it sees the signal with all 30 still queued.
  handle.cancel.cancel();
  // deliver_from_store is a plain call that does not drive the runtime. The fixture's publish
  // would go through block_on and could let the output run between two events.
  for (int i = 0; i < 30; ++i)
    bus_->deliver_from_store(std::make_shared<const Event>(
        Event::create("run-" + std::to_string(i),
                      events::PipelineCompleted{"p" + std::to_string(i), true, {}, {}}, "x")));
  rt_.block_on(handle.task.join());
  std::string expected;
  for (int i = 0; i < 30; ++i) expected += "p" + std::to_string(i) + "\n";
  // Compared unsorted: the drain must keep the order of the queue as well as its contents.
  EXPECT_EQ(read(dir_ / "out.log"), expected);
  EXPECT_EQ(outcomes().size(), 30u);
}

// A log whose takings of deliveries all fail, as when another process holds
// its lock past the busy timeout.
class RefusedTakings final : public events::store::testing::PassingStore {
 public:
  using PassingStore::PassingStore;
  // Fails with an error instead of answering false, so the output learns that the log could not be
  // asked, not that another process has the delivery. Everything else still goes to the wrapped
  // store.
  events::store::StoreTask<bool> take_delivery(std::string, std::string) override {
    co_return std::unexpected(events::store::StoreError::connection("database is locked"));
  }
};

// Two processes on one log, each running the output `journal`, each seeing
// the other's events as a `serve` does through its watcher.
TEST_F(OutputTest, AnOutputOfOneNameDeliversEachEventOnceAcrossProcesses) {
  struct Case {
    const char* name;
    bool second_refuses;
    std::size_t copies;  // of each event in the file
  };
  const std::vector<Case> cases = {
      {"both take their deliveries", false, 1},
      // Without the taking each process delivers as if alone.
      {"the second process cannot take any", true, 2},
  };
  const std::string entry =
      "{type: file_append, path: out.log, on: [ResponseReady], template: '{{ event.content }}'}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file starts afresh for each case but the log does not, so outcomes are counted from
    // `recorded_before` on.
    fs::remove(dir_ / "out.log");
    const std::size_t recorded_before = outcomes().size();
    // A second store on the same database file stands for the other process: the two share the log
    // and its record of takings, but each has its own bus.
    auto opened =
        events::store::open_store(events::store::StoreBackend::Sqlite{dir_ / "events.db"});
    ASSERT_TRUE(opened.has_value());
    events::store::EventStorePtr second_store = std::move(*opened);
    if (c.second_refuses) second_store = std::make_shared<RefusedTakings>(second_store);
    auto second_bus = std::make_shared<events::EventBus>(second_store);

    // Both outputs must bear the same name, since a delivery is taken for an output's name and an
    // event together. Under two names each would rightly deliver every event.
    auto mine = start(make_file_append_factory(), "journal", entry);
    auto built = make_file_append_factory()->build("journal", yaml(entry));
    ASSERT_TRUE(built.has_value());
    auto theirs = rt_.block_on((*built)->start(
        "journal", PluginStartContext{dir_, second_bus, nullptr, RouterInProcess::Absent}));
    ASSERT_TRUE(theirs.has_value());

    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
      // Even numbers are published here and odd ones by the other side, so each process is in turn
      // the writer and the one that hears of the event later.
      const bool here = i % 2 == 0;
      auto& writer = here ? bus_ : second_bus;
      auto& watcher = here ? second_bus : bus_;
      Event event = response("line " + std::to_string(i));
      auto published = rt_.block_on(writer->publish(event));
      ASSERT_TRUE(published.has_value());
      // The log assigns the sequence number on publishing. It is set on this copy so that the
      // other bus gets the event as the log holds it, with the same id, by which both outputs
      // compete for one delivery.
      event.sequence = *published;
      watcher->deliver_from_store(std::make_shared<const Event>(std::move(event)));
      // When the second process cannot take deliveries, it delivers each event as well, so every
      // line is expected twice, 40 in all instead of 20.
      for (std::size_t k = 0; k < c.copies; ++k) expected.push_back("line " + std::to_string(i));
    }
    // Stopping handles what each has queued: every event has been come to.
    stop(mine);
    theirs->cancel.cancel();
    rt_.block_on(theirs->task.join());

    std::vector<std::string> lines;
    std::istringstream text(read(dir_ / "out.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    // Every line written has its own outcome, and an output that leaves an event to the other
    // records none for it.
    EXPECT_EQ(outcomes().size() - recorded_before, expected.size());
  }
}

// Runs `body` with descriptor 1 pointing into a pipe; yields what was written.
template <typename Body>
std::string capture_stdout(Body body) {
  // Sends out text buffered earlier while descriptor 1 still points to the real output; otherwise
  // it could end up in the pipe.
  std::fflush(stdout);
  const int saved = dup(1);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  dup2(pipe_fds[1], 1);
  // Descriptor 1 is now the one write end held here. Restoring it after the body closes the pipe
  // for writing, which lets the read loop below come to its end.
  close(pipe_fds[1]);
  // Nothing reads the pipe until the body returns, so its output has to fit into the pipe's
  // buffer, or the write would block for good.
  body();
  dup2(saved, 1);
  close(saved);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(pipe_fds[0]);
  return out;
}

TEST_F(OutputTest, StdoutWritesEachRenderedText) {
  const std::string written = capture_stdout([&] {
    auto printer = start(make_stdout_factory(), "print",
                         "{type: stdout, on: [ResponseReady], template: '{{ event.content }}'}");
    publish(response("a"));
    publish(response("b\n"));
    publish(response(""));
    publish(Event::create("run-1", events::WorkflowCompleted{true}, "x"));
    // Stopped inside the body, so that every text is written while descriptor 1 still points into
    // the pipe.
    stop(printer);
  });
  // "a" gets a line end, "b\n" keeps its own, and the empty response becomes a blank line.
  EXPECT_EQ(written, "a\nb\n\n");
  EXPECT_TRUE(outcomes().empty()) << "stdout records nothing";
}

TEST_F(OutputTest, AClosedStandardOutputLeavesAFileAppendWorking) {
  // Writing to a pipe that has no reader raises SIGPIPE, which by default ends the process.
  // Ignored, it leaves the write to fail with an error that the output can handle.
  signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  const int saved = dup(1);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // With the read end closed before anything is written, each write to descriptor 1 fails.
  close(pipe_fds[0]);
  dup2(pipe_fds[1], 1);
  close(pipe_fds[1]);

  auto printer =
      start(make_stdout_factory(), "print", "{type: stdout, template: '{{ event.content }}'}");
  auto journal = start(
      make_file_append_factory(), "journal",
      "{type: file_append, path: out.log, on: [ResponseReady], template: '{{ event.content }}'}");
  for (const char* text : {"a", "b", "c"}) publish(response(text));
  stop(printer);
  stop(journal);

  // The real output is put back before the file is checked, so that a failure can still be
  // printed.
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(read(dir_ / "out.log"), "a\nb\nc\n");
}

}  // namespace
}  // namespace kavo::connectors
