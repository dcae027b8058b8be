// A project folder with its event store for the observe tests, and helpers
// that append the events a run leaves behind.
#pragma once

#include <fstream>

#include "cli/observe/app.hpp"
#include "cli/observe/data.hpp"
#include "store/store_fixture.hpp"

namespace kavo::cli::observe::testing {

constexpr std::int64_t kTenOClock = 1767261600;  // 2026-01-01T10:00:00Z

class ObserveFixture : public events::store::testing::StoreFixture {
 public:
  // Every append syncs the file; in memory-backed /dev/shm that costs nothing,
  // which keeps tables of stores with hundreds of events fast.
  void SetUp() override {
    std::error_code error;
    if (std::filesystem::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0) {
      std::string pattern = "/dev/shm/kavo-observe-XXXXXX";
      if (mkdtemp(pattern.data()) != nullptr) {
        dir_ = pattern;
        path_ = dir_ / "events.db";
        auto opened = events::store::open_store(events::store::StoreBackend::Sqlite{path_});
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        store_ = std::move(*opened);
        return;
      }
    }
    StoreFixture::SetUp();
  }

  events::Event at(std::string stream, events::EventKind kind, std::int64_t seconds) {
    events::Event event = events::Event::create(std::move(stream), std::move(kind), "engine");
    event.timestamp = {kTenOClock + seconds, 0};
    return event;
  }

  void add(std::string stream, events::EventKind kind, std::int64_t seconds = 0) {
    events::Event event = at(std::move(stream), std::move(kind), seconds);
    append(event);
  }

  // A run of `count` events: its request, then steps started one by one.
  void add_run(const std::string& stream, const std::string& pipeline, std::size_t count,
               std::int64_t seconds = 0) {
    add(stream, events::PipelineRequested{pipeline, {{"topic", "cats"}}}, seconds);
    for (std::size_t i = 1; i < count; ++i) {
      add(stream, events::WorkflowNodeStarted{"s" + std::to_string(i), ""}, seconds);
    }
  }

  void write_file(const std::filesystem::path& relative, const std::string& text) {
    std::filesystem::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative) << text;
  }

  ObserveApp loaded_app(std::optional<std::string> run = std::nullopt) {
    auto app = this->run(start_observe(events::store::StoreBackend::Sqlite{path_}, dir_, run));
    EXPECT_TRUE(app.has_value()) << app.error();
    return std::move(*app);
  }

  void act(ObserveApp& app, std::initializer_list<Action> actions) {
    for (Action action : actions) {
      auto done = this->run(apply_action(app, action));
      ASSERT_TRUE(done.has_value()) << done.error();
    }
  }
  void act(ObserveApp& app, Action action, std::size_t times) {
    for (std::size_t i = 0; i < times; ++i) act(app, {action});
  }
};

inline const std::string kDiamond =
    "name: demo\nsteps:\n"
    "  - id: a\n    agent: writer\n    task: t\n"
    "  - id: b\n    tool: grep\n    depends_on: [a]\n"
    "  - id: c\n    ask: why\n    depends_on: [a]\n"
    "  - id: d\n    agent: writer\n    task: t\n    depends_on: [b, c]\n";

}  // namespace kavo::cli::observe::testing
