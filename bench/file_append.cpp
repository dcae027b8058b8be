// file_append: trigger events handed to the bus without storing them (in
// batches below the subscription's queue size) to an output that appends
// "{{ event | tojson }}" per event, until every outcome is stored; against, per
// event, an O_APPEND open, a write of the same bytes and a close, plus one
// EventStore::append of an equal outcome event, and against the same with the
// taking of the delivery (EventStore::take_delivery) first, which the output
// does for every event. Neither side syncs the appended file; the log syncs as
// it always does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "connectors/context.hpp"
#include "connectors/file_append.hpp"
#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "util/async/runtime.hpp"
#include "util/template/template_env.hpp"
#include "util/yaml/record_reader.hpp"

namespace {

using namespace kavo;
namespace fs = std::filesystem;

constexpr int kBatch = 128;

fs::path bench_folder() {
  if (const char* chosen = std::getenv("KAVO_BENCH_DIR")) return chosen;
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

struct Folder {
  Folder() {
    std::string pattern = (bench_folder() / "kavo-bench-append-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

events::store::EventStorePtr open_store(const fs::path& file) {
  auto store = events::store::open_store(events::store::StoreBackend::Sqlite{file});
  if (!store) std::abort();
  return std::move(*store);
}

std::vector<events::SharedEvent> triggers() {
  std::vector<events::SharedEvent> out;
  for (int i = 0; i < kBatch; ++i) {
    auto event = events::Event::create(
        "run-" + std::to_string(i % 8),
        events::ResponseReady{"conv", "reply number " + std::to_string(i)}, "agent");
    event.correlation_id = util::Uuid::new_v4();
    out.push_back(std::make_shared<const events::Event>(std::move(event)));
  }
  return out;
}

util::YamlValue entry(const fs::path& file) {
  util::YamlValue value;
  const std::string text = "{type: file_append, path: '" + file.string() +
                           "', on: [ResponseReady], template: '{{ event | tojson }}'}";
  auto read = util::read_yaml_document(text, [&](util::YamlRecordReader& r, util::YamlNodeId node) {
    return r.read_value(node, value);
  });
  if (!read) std::abort();
  return value;
}

void BM_FileAppend_Output(benchmark::State& state) {
  Folder folder;
  util::CurrentThreadRuntime rt;
  auto store = open_store(folder.path / "events.db");
  auto bus = std::make_shared<events::EventBus>(store);
  auto outcomes = bus->subscribe_where(
      [](const events::Event& e) { return e.kind.is<events::OutboundDispatched>(); }, kBatch * 2);
  auto sink =
      connectors::make_file_append_factory()->build("journal", entry(folder.path / "out.log"));
  if (!sink) std::abort();
  auto handle = rt.block_on((*sink)->start(
      "journal", connectors::PluginStartContext{folder.path, bus, nullptr,
                                                connectors::RouterInProcess::Absent}));
  if (!handle) std::abort();
  for (auto _ : state) {
    // Fresh events each time: a delivery once taken is never made again.
    state.PauseTiming();
    const auto batch = triggers();
    state.ResumeTiming();
    for (const auto& event : batch) bus->deliver_from_store(event);
    rt.block_on([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i)
        if (!co_await outcomes.recv()) std::abort();
    }());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  handle->cancel.cancel();
  rt.block_on(handle->task.join());
}
BENCHMARK(BM_FileAppend_Output)->Unit(benchmark::kMillisecond)->UseRealTime();

// The direct path, with or without taking each delivery in the log first.
void open_write_close_and_append(benchmark::State& state, bool take) {
  Folder folder;
  util::CurrentThreadRuntime rt;
  auto store = open_store(folder.path / "events.db");
  const auto batch = triggers();
  const std::string path = (folder.path / "out.log").string();
  util::TemplateEnv env;
  if (!env.add("body", "{{ event | tojson }}")) std::abort();
  // The same bytes the output writes, made once.
  std::vector<std::string> lines;
  for (const auto& event : batch)
    lines.push_back(*connectors::render_event_template(env, "body",
                                                       connectors::event_template_context(*event)) +
                    "\n");
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (take) {
        // A fresh id each time, as the output takes each event's delivery once.
        auto taken = rt.block_on(store->take_delivery("journal", util::Uuid::new_v4().to_string()));
        if (!taken || !*taken) std::abort();
      }
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0 ||
          ::write(fd, lines[i].data(), lines[i].size()) != static_cast<ssize_t>(lines[i].size()))
        std::abort();
      ::close(fd);
      auto outcome = events::Event::create(
          batch[i]->stream_id,
          events::OutboundDispatched{"journal", "file_append", 200, "response_ready"}, "journal");
      outcome.correlation_id = batch[i]->correlation_id;
      if (!rt.block_on(store->append(outcome))) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_FileAppend_OpenWriteCloseAndAppend(benchmark::State& state) {
  open_write_close_and_append(state, false);
}
BENCHMARK(BM_FileAppend_OpenWriteCloseAndAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileAppend_TakeOpenWriteCloseAndAppend(benchmark::State& state) {
  open_write_close_and_append(state, true);
}
BENCHMARK(BM_FileAppend_TakeOpenWriteCloseAndAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
