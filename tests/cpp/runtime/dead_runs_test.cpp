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
  events::Event add(const std::string& stream, events::EventKind kind, std::string source,
                    std::optional<util::Uuid> cause = std::nullopt) {
    auto event = events::Event::create(stream, std::move(kind), std::move(source));
    event.correlation_id = util::Uuid::new_v4();
    event.causation_id = cause;
    EXPECT_TRUE(run(store_->append(event)).has_value());
    return event;
  }
  events::Event request(const std::string& stream, const std::string& pipeline,
                        std::string source = "webhook") {
    return add(stream, events::PipelineRequested{pipeline, {}}, std::move(source));
  }
  events::Event start(const std::string& stream, const std::string& pipeline,
                      std::optional<util::Uuid> cause = std::nullopt) {
    return add(stream, events::WorkflowStarted{"pipeline: " + pipeline, 1}, "engine", cause);
  }
  void finish(const std::string& stream, const std::string& pipeline) {
    add(stream, events::PipelineCompleted{pipeline, true, "ok", std::nullopt}, "kavo-serve");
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
  start("shared", "first", a.id);
  finish("shared", "first");
  auto b_started = start("shared", "second", b.id);
  note("shared", b.id, dead);
  // A dead run followed by a later run that finished.
  auto c = request("followed", "p");
  auto d = request("followed", "p");
  start("followed", "p", c.id);
  note("followed", c.id, dead);
  start("followed", "p", d.id);
  finish("followed", "p");
  // A run that finished, and a request whose run never started: nothing to close.
  auto e = request("done", "p");
  start("done", "p", e.id);
  finish("done", "p");
  note("done", e.id, dead);
  auto f = request("unstarted", "p");
  note("unstarted", f.id, dead);
  // A command's run, begun by its own request.
  auto g = request("command", "cmd", "engine");
  start("command", "cmd");
  note("command", g.id, dead);
  // A note of the old form names the stream's last start.
  request("legacy", "old", "engine");
  start("legacy", "old");
  finish("legacy", "old");
  start("legacy", "old");
  ASSERT_TRUE(run(store_->record_request_owner("run:legacy", dead_before_namespaces)));
  // Owners that may still run.
  for (const auto& [stream, owner] : std::vector<std::pair<std::string, RequestOwner>>{
           {"live", me}, {"elsewhere", elsewhere}, {"container", container}}) {
    auto h = request(stream, "p");
    start(stream, "p", h.id);
    note(stream, h.id, owner);
  }

  EXPECT_EQ(run(settle_dead_runs(bus_)),
            (std::vector<std::string>{"command", "followed", "legacy", "shared"}));
  const std::string ended =
      "the process running it (pid " + std::to_string(me.pid) + ") ended before the run finished";
  struct Expected {
    const char* stream;
    std::size_t completions;
    const char* closed_pipeline;  // the last completion's, when this start wrote it
  };
  const Expected expected[] = {
      {"shared", 2, "second"},   {"followed", 2, "p"},      {"done", 1, nullptr},
      {"unstarted", 0, nullptr}, {"command", 1, "cmd"},     {"legacy", 2, "old"},
      {"live", 0, nullptr},      {"elsewhere", 0, nullptr}, {"container", 0, nullptr},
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
  // Only the notes of runs that may still run remain, and a second start closes nothing.
  std::set<std::string> left;
  for (const auto& [key, _] : notes())
    left.insert(events::store::parse_run_owner_key(key)->stream_id);
  EXPECT_EQ(left, (std::set<std::string>{"container", "elsewhere", "live"}));
  EXPECT_TRUE(run(settle_dead_runs(bus_)).empty());
  EXPECT_EQ(completions("shared").size(), 2u);
}

// A run of another pid namespace cannot be looked at from here: it is left
// while its process renews the note, and closed once, as a dead owner's run,
// when it has stopped for longer than the bound.
TEST_F(DeadRunsTest, ARunOfAnotherPidNamespaceIsClosedOnceItsNoteIsNoLongerRenewed) {
  const RequestOwner me = *events::store::current_request_owner();
  const RequestOwner container{me.boot_id, me.pid, me.start_ticks + 1, "pid:[1]"};
  for (const char* stream : {"renewing", "silent"}) {
    auto asked = request(stream, "p");
    start(stream, "p", asked.id);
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
