// The incremental loads reach the state of a load from scratch: random
// appends (runs, several runs on one stream, requests recorded as never to
// run, completions before their request, other pipelines' completions, forks,
// sub-streams), a refresh after
// each batch, and a
// comparison with collect_run_summaries and with a freshly started view.
#include <gtest/gtest.h>

#include <random>

#include "observe/observe_fixture.hpp"

namespace kavo::cli::observe {
namespace {

using testing::kDiamond;
using testing::ObserveFixture;

class IncrementalTest : public ObserveFixture {
 public:
  void expect_same_as_fresh(const ObserveApp& app) {
    auto full = run(collect_run_summaries(store_, std::nullopt));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(app.runs, *full);

    std::optional<std::string> held;
    if (app.selected_run < app.runs.size()) held = app.runs[app.selected_run].run_id;
    const ObserveApp fresh = loaded_app(held);
    EXPECT_EQ(app.selected_run, fresh.selected_run);
    EXPECT_EQ(app.events, fresh.events);
    EXPECT_EQ(app.graph, fresh.graph);
    EXPECT_EQ(app.graph_error, fresh.graph_error);
    EXPECT_EQ(app.selected_event, fresh.selected_event);
    EXPECT_EQ(app.window_start, fresh.window_start);
  }
};

TEST_F(IncrementalTest, RandomAppendsMatchAFullLoad) {
  write_file("pipelines/demo.yml", kDiamond);
  std::mt19937 random(20261214);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const char* pipelines[] = {"demo", "other", "../demo"};
  const char* steps[] = {"a", "b", "c", "d", "x"};
  int streams = 0;
  ObserveApp app = loaded_app();

  for (int round = 0; round < 60; ++round) {
    const int batch = 1 + pick(3);
    for (int i = 0; i < batch; ++i) {
      const std::string stream = "run-" + std::to_string(streams == 0 ? 0 : pick(streams));
      const std::int64_t when = pick(8);  // few distinct times: ties are common
      switch (pick(8)) {
        case 0:
        case 1: {
          // Now and then another run on a stream that has one already, and
          // now and then one recorded by a process without a router.
          events::Event request = at(
              streams > 0 && pick(3) == 0 ? stream : "run-" + std::to_string(streams++),
              events::PipelineRequested{pipelines[pick(3)], {{"k", std::to_string(round)}}}, when);
          if (pick(3) == 0) {
            request.source = "connector";
            const std::string id = request.id.to_string();
            ASSERT_TRUE(run(store_->append_claiming(request, id, events::store::ClaimStep::Record))
                            .has_value());
          } else {
            append(request);
          }
          break;
        }
        case 2:
          // Often on a stream without its request yet, or another pipeline's.
          add(pick(2) ? "run-" + std::to_string(streams) : stream,
              events::PipelineCompleted{pipelines[pick(3)], pick(2) == 0, std::nullopt,
                                        std::nullopt},
              when);
          break;
        case 3:
          add(stream, events::ResumeForked{"run-0", util::Uuid{}, steps[pick(5)]}, when);
          break;
        case 4:
          add(stream + ":step:" + steps[pick(5)], events::AgentProcessingStarted{"c"}, when);
          break;
        case 5:
          add(stream, events::WorkflowNodeCompleted{steps[pick(5)], pick(2) == 0}, when);
          break;
        default:
          add(stream, events::WorkflowNodeStarted{steps[pick(5)], ""}, when);
          break;
      }
    }
    if (pick(4) == 0) act(app, {Action::Down});
    if (pick(5) == 0) act(app, {Action::Up});
    act(app, {Action::Refresh});
    expect_same_as_fresh(app);
    if (HasFailure()) FAIL() << "round " << round;
  }

  // Rows at the top of the log deleted: the next refresh starts over.
  exec("DELETE FROM events WHERE id > (SELECT MAX(id) - 5 FROM events)");
  act(app, {Action::Refresh});
  EXPECT_TRUE(app.run_index.started_over());
  expect_same_as_fresh(app);
}

}  // namespace
}  // namespace kavo::cli::observe
