#include "runtime/dead_runs.hpp"

#include <gtest/gtest.h>

#include "events/store/request_owner.hpp"
#include "runtime_fixture.hpp"
#include "util/sqlite/sqlite.hpp"

namespace kavo::runtime {
namespace {

using events::store::RequestOwner;

class DeadRunsTest : public testing::StoreBusFixture {
 public:
  // The events of a run carry its correlation id, as every writer gives them.
  events::Event add(const std::string& stream, events::EventKind kind, std::string source,
                    std::optional<util::Uuid> correlation,
                    std::optional<util::Uuid> cause = std::nullopt) {
    auto event = events::Event::create(stream, std::move(kind), std::move(source));
    event.correlation_id = correlation;
    event.causation_id = cause;
    EXPECT_TRUE(run(store_->append(event)).has_value());
    return event;
  }
  events::Event request(const std::string& stream, const std::string& pipeline,
                        std::string source = "webhook",
                        std::optional<util::Uuid> correlation = util::Uuid::new_v4()) {
    return add(stream, events::PipelineRequested{pipeline, {}}, std::move(source), correlation);
  }
  static const std::string& pipeline_of(const events::Event& request) {
    return request.kind.get_if<events::PipelineRequested>()->pipeline;
  }
  // Serve's start names the request it answers and carries its correlation id,
  // or a fresh one for a request without.
  events::Event start(const events::Event& request, bool names_request = true) {
    return add(request.stream_id, events::WorkflowStarted{"pipeline: " + pipeline_of(request), 1},
               "engine", request.correlation_id.value_or(util::Uuid::new_v4()),
               names_request ? std::optional(request.id) : std::nullopt);
  }
  void complete(const std::string& stream, const std::string& pipeline,
                std::optional<util::Uuid> correlation, bool success = true) {
    add(stream,
        events::PipelineCompleted{pipeline, success, std::nullopt,
                                  success ? std::nullopt : std::optional<std::string>("refused")},
        "kavo-serve", correlation);
  }
  void finish(const events::Event& started, const std::string& pipeline) {
    complete(started.stream_id, pipeline, started.correlation_id);
  }
  std::string note(const std::string& stream, const util::Uuid& run_id, const RequestOwner& owner) {
    auto key = events::store::run_owner_key(stream, run_id.to_string());
    EXPECT_TRUE(run(store_->record_request_owner(key, owner)).has_value());
    return key;
  }

  std::vector<events::Event> completions(const std::string& stream) {
    std::vector<events::Event> found;
    for (auto& event : read(stream)) {
      if (event.kind.get_if<events::PipelineCompleted>()) found.push_back(std::move(event));
    }
    return found;
  }
  std::map<std::string, RequestOwner> notes() {
    return run(store_->request_owners_with_prefix("run:")).value();
  }
};

TEST_F(DeadRunsTest, EachDeadRunIsClosedOnceByItsOwnStartWhateverElseItsStreamHolds) {
  const RequestOwner me = *events::store::current_request_owner();
  RequestOwner dead = me;  // the same pid, started at another time: another process
  dead.start_ticks += 1;
  RequestOwner dead_before_namespaces = dead;
  dead_before_namespaces.pid_ns.clear();
  const RequestOwner elsewhere{"another-boot-or-machine", me.pid, me.start_ticks, me.pid_ns};
  const RequestOwner container{me.boot_id, me.pid, dead.start_ticks, "pid:[1]"};

  // Two requests, the first run finished, the second one's run died.
  auto a = request("shared", "first");
  auto b = request("shared", "second");
  finish(start(a), "first");
  auto b_started = start(b);
  note("shared", b.id, dead);
  // A dead run followed by a later run that finished.
  auto c = request("followed", "p");
  auto d = request("followed", "p");
  start(c);
  note("followed", c.id, dead);
  finish(start(d), "p");
  // A dead run, then another serve refused a later request: its refusal is
  // that request's completion, not the dead run's.
  auto nap = request("refused_other", "nap");
  start(nap);
  note("refused_other", nap.id, dead);
  auto ghost = request("refused_other", "ghost");
  complete("refused_other", "ghost", ghost.correlation_id, false);
  auto first = request("refused_unnamed", "p", "webhook", std::nullopt);
  auto first_started = start(first);
  note("refused_unnamed", first.id, dead);
  request("refused_unnamed", "p", "webhook", std::nullopt);
  complete("refused_unnamed", "p", util::Uuid::new_v4(), false);
  // A run that finished, and a request whose run never started: nothing to close.
  auto e = request("done", "p");
  finish(start(e), "p");
  note("done", e.id, dead);
  auto f = request("unstarted", "p");
  note("unstarted", f.id, dead);
  // A request claimed with itself (an MCP task's) whose process died before
  // its run's start: nothing else will run it.
  auto task = events::Event::create("claimed", events::PipelineRequested{"t", {}}, "mcp");
  task.correlation_id = util::Uuid::new_v4();
  ASSERT_EQ(run(store_->append_claiming(task, task.id.to_string(), events::store::ClaimStep::Start))
                .value()
                .outcome,
            events::store::ClaimOutcome::Claimed);
  note("claimed", task.id, dead);
  // A command's run, begun by its own request.
  auto g = request("command", "cmd", "engine");
  start(g, false);
  note("command", g.id, dead);
  // A note of the old form names the stream's last start; a log of that time
  // started a request without correlation id with a fresh one.
  auto old_run = request("legacy", "old", "engine");
  finish(start(old_run, false), "old");
  start(request("legacy", "old", "webhook", std::nullopt), false);
  ASSERT_TRUE(run(store_->record_request_owner("run:legacy", dead_before_namespaces)));
  // Owners that may still run.
  for (const auto& [stream, owner] : std::vector<std::pair<std::string, RequestOwner>>{
           {"live", me}, {"elsewhere", elsewhere}, {"container", container}}) {
    auto h = request(stream, "p");
    start(h);
    note(stream, h.id, owner);
  }

  EXPECT_EQ(run(settle_dead_runs(bus_)),
            (std::vector<std::string>{"claimed", "command", "followed", "legacy", "refused_other",
                                      "refused_unnamed", "shared"}));
  const std::string ended =
      "the process running it (pid " + std::to_string(me.pid) + ") ended before the run finished";
  struct Expected {
    const char* stream;
    std::size_t completions;
    const char* closed_pipeline;  // the last completion's, when this start wrote it
  };
  const Expected expected[] = {
      {"shared", 2, "second"},     {"followed", 2, "p"},      {"refused_other", 2, "nap"},
      {"refused_unnamed", 2, "p"}, {"done", 1, nullptr},      {"unstarted", 0, nullptr},
      {"claimed", 1, "t"},         {"command", 1, "cmd"},     {"legacy", 2, "old"},
      {"live", 0, nullptr},        {"elsewhere", 0, nullptr}, {"container", 0, nullptr},
  };
  for (const auto& want : expected) {
    SCOPED_TRACE(want.stream);
    auto found = completions(want.stream);
    ASSERT_EQ(found.size(), want.completions);
    if (!want.closed_pipeline) continue;
    EXPECT_EQ(found.back().source, "engine");
    EXPECT_EQ(*found.back().kind.get_if<events::PipelineCompleted>(),
              (events::PipelineCompleted{want.closed_pipeline, false, std::nullopt, ended}));
  }
  EXPECT_EQ(completions("shared").back().correlation_id, b_started.correlation_id);
  EXPECT_EQ(completions("refused_unnamed").back().correlation_id, first_started.correlation_id);
  // Only the notes of runs that may still run remain, and a second start closes nothing.
  std::set<std::string> left;
  for (const auto& [key, _] : notes())
    left.insert(events::store::parse_run_owner_key(key)->stream_id);
  EXPECT_EQ(left, (std::set<std::string>{"container", "elsewhere", "live"}));
  EXPECT_TRUE(run(settle_dead_runs(bus_)).empty());
  EXPECT_EQ(completions("shared").size(), 2u);
  EXPECT_EQ(completions("refused_other").size(), 2u);
}

// A run of another pid namespace cannot be looked at from here: it is left
// while its process renews the note, and closed once, as a dead owner's run,
// when it has stopped for longer than the bound.
TEST_F(DeadRunsTest, ARunOfAnotherPidNamespaceIsClosedOnceItsNoteIsNoLongerRenewed) {
  const RequestOwner me = *events::store::current_request_owner();
  const RequestOwner container{me.boot_id, me.pid, me.start_ticks + 1, "pid:[1]"};
  for (const char* stream : {"renewing", "silent"}) {
    auto asked = request(stream, "p");
    start(asked);
    note(stream, asked.id, container);
  }
  auto db = util::sqlite::Connection::open(dir_ / "events.db");
  ASSERT_TRUE(db.has_value());
  const std::string silence = "UPDATE request_owners SET renewed_at = renewed_at - " +
                              std::to_string(events::store::owner_renewal_bound().count() + 1) +
                              " WHERE request_id LIKE 'run:silent#%'";
  ASSERT_TRUE(db->execute_batch(silence.c_str()).has_value());

  EXPECT_EQ(run(settle_dead_runs(bus_)), (std::vector<std::string>{"silent"}));
  EXPECT_TRUE(completions("renewing").empty());
  ASSERT_EQ(completions("silent").size(), 1u);
  EXPECT_EQ(
      completions("silent").back().kind.get_if<events::PipelineCompleted>()->error,
      "the process running it (pid " + std::to_string(me.pid) + ") ended before the run finished");
  EXPECT_TRUE(run(settle_dead_runs(bus_)).empty());
  EXPECT_EQ(completions("silent").size(), 1u);
}

TEST_F(DeadRunsTest, ARunClosedByAnotherProcessDoesNotCloseItselfAgain) {
  const util::Uuid run_id = util::Uuid::new_v4();
  auto closing = [](const char* stream, const char* error) {
    return events::Event::create(stream, events::PipelineCompleted{"p", false, std::nullopt, error},
                                 "engine");
  };
  auto note = std::make_shared<RunOwnerNote>();
  run(record_run_owner(store_, "s", run_id, note));
  ASSERT_TRUE(note->get().has_value());
  // Another process took this one for dead and closed the run.
  auto taken = note->get();
  ASSERT_TRUE(run(bus_->publish_as_owner(closing("s", "taken for dead"), taken->key, taken->owner))
                  .value()
                  .has_value());
  EXPECT_FALSE(run(publish_run_completion(bus_, note, closing("s", "own"))));
  ASSERT_EQ(completions("s").size(), 1u);
  EXPECT_EQ(completions("s")[0].kind.get_if<events::PipelineCompleted>()->error, "taken for dead");

  // A run's own completion takes its note with it; a run without a note closes plainly.
  auto other = std::make_shared<RunOwnerNote>();
  run(record_run_owner(store_, "t", run_id, other));
  EXPECT_TRUE(run(publish_run_completion(bus_, other, closing("t", "own"))));
  EXPECT_TRUE(notes().empty());
  EXPECT_TRUE(
      run(publish_run_completion(bus_, std::make_shared<RunOwnerNote>(), closing("u", "own"))));
  EXPECT_EQ(completions("t").size(), 1u);
  EXPECT_EQ(completions("u").size(), 1u);
}

}  // namespace
}  // namespace kavo::runtime
