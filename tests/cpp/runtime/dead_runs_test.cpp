#include "runtime/dead_runs.hpp"

#include <gtest/gtest.h>

#include "events/store/request_owner.hpp"
#include "runtime_fixture.hpp"

namespace kavo::runtime {
namespace {

using events::store::RequestOwner;

class DeadRunsTest : public testing::StoreBusFixture {
 public:
  // A run opened on `stream` with a correlation id, noted as owned by `owner`.
  util::Uuid open_run(const std::string& stream, const RequestOwner& owner) {
    auto requested = events::Event::create(stream, events::PipelineRequested{"nap", {}}, "engine");
    requested.correlation_id = util::Uuid::new_v4();
    EXPECT_TRUE(run(store_->append(requested)));
    EXPECT_TRUE(run(store_->record_request_owner(events::store::run_owner_key(stream), owner)));
    return *requested.correlation_id;
  }

  std::vector<events::Event> completions(const std::string& stream) {
    std::vector<events::Event> found;
    for (auto& event : read(stream)) {
      if (event.kind.get_if<events::PipelineCompleted>()) found.push_back(std::move(event));
    }
    return found;
  }
};

TEST_F(DeadRunsTest, OnlyRunsOfProcessesKnownToBeGoneAreClosed) {
  const RequestOwner me = *events::store::current_request_owner();
  RequestOwner reused = me;  // the same pid, started at another time: another process
  reused.start_ticks += 1;
  const RequestOwner elsewhere{"another-boot-or-machine", me.pid, me.start_ticks};

  open_run("live", me);
  const auto dead_correlation = open_run("dead", reused);
  open_run("elsewhere", elsewhere);
  open_run("finished", reused);
  append("finished", events::PipelineCompleted{"nap", true, "ok", std::nullopt});

  EXPECT_EQ(run(settle_dead_runs(bus_)), std::vector<std::string>{"dead"});
  auto closed = completions("dead");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].correlation_id, dead_correlation);
  EXPECT_EQ(closed[0].source, "engine");
  EXPECT_EQ(*closed[0].kind.get_if<events::PipelineCompleted>(),
            (events::PipelineCompleted{"nap", false, std::nullopt,
                                       "the process running it (pid " + std::to_string(me.pid) +
                                           ") ended before the run finished"}));
  EXPECT_TRUE(completions("live").empty());
  EXPECT_TRUE(completions("elsewhere").empty());
  EXPECT_EQ(completions("finished").size(), 1u);

  // A second start finds nothing more to close.
  EXPECT_TRUE(run(settle_dead_runs(bus_)).empty());
  EXPECT_EQ(completions("dead").size(), 1u);
}

}  // namespace
}  // namespace kavo::runtime
