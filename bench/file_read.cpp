// The file_read connector against its natural limits, in one run:
// (a) reading a 100 MB file (80-byte lines, half of them ending in CRLF),
//     checking it is UTF-8 and cutting it into lines, with publishing replaced
//     by a counter, against read(2) in 64 KiB blocks counting line feeds with
//     memchr, as `cat` reads;
// (b) ingesting 100 000 lines through the started connector into a fresh
//     event store against publishing the same events from a plain loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "connectors/file_read.hpp"
#include "connectors/lines.hpp"
#include "connectors/text_file.hpp"
#include "events/bus.hpp"
#include "events/payloads.hpp"
#include "events/store/factory.hpp"
#include "support/bench_dir.hpp"
#include "util/async/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using kavo::events::store::StoreBackend;

// The directory is created on the first call and then shared by every benchmark in the process,
// which is what lets make_file find a file that an earlier benchmark wrote.
const kavo::bench::BenchDir& bench_dir() {
  static const kavo::bench::BenchDir dir("file-read");
  return dir;
}

// Lines of 80 bytes with their ending, every other one ending in CRLF.
fs::path make_file(const std::string& name, std::size_t lines) {
  const fs::path path = bench_dir().path() / name;
  // The library may enter a benchmark function several times while it settles the iteration count,
  // so an existing file is reused. Only the name is compared, not the line count, so each name
  // must stay tied to one count.
  if (fs::exists(path)) return path;
  std::ofstream out(path, std::ios::binary);
  // 78 characters plus a two-byte tail make 80: even lines end in CRLF after 78 characters, odd
  // ones get one more x and a bare line feed, so 79 characters.
  std::string line(78, 'x');
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string number = std::to_string(i);
    std::memcpy(line.data(), number.data(), number.size());
    out << line << (i % 2 == 0 ? "\r\n" : "x\n");
  }
  // The stream is flushed and closed as the function returns, so the caller finds the whole file
  // on disk.
  return path;
}

// 1 250 000 lines, with no remainder, so the file is exactly 100 MB.
constexpr std::size_t kBigLines = 100'000'000 / 80;

void BM_ConnectorReadCheckCut(benchmark::State& state) {
  const fs::path path = make_file("big.txt", kBigLines);
  for (auto _ : state) {
    auto text = kavo::connectors::read_utf8_file(path);
    if (!text) std::abort();
    kavo::connectors::LineCutter cutter(*text);
    // Counts only lines that are not empty. Each line here holds at least 78 characters, so the
    // total must equal kBigLines; a lost or wrongly split line ends the run instead of giving a
    // wrong time.
    std::size_t count = 0;
    while (auto line = cutter.next()) count += line->size() > 0;
    if (count != kBigLines) std::abort();
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBigLines * 80);
}
BENCHMARK(BM_ConnectorReadCheckCut)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatLikeLineCount(benchmark::State& state) {
  const fs::path path = make_file("big.txt", kBigLines);
  static char buffer[65536];
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t count = 0;
    for (;;) {
      // End of file and a read error both leave the loop; the count check after it turns a read
      // that stopped early into an abort.
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      const char* at = buffer;
      const char* end = buffer + n;
      // Counting line feeds alone needs no care for lines that span two blocks, as each has its
      // feed in just one of them. When a block ends in a feed, the next search has length zero and
      // finds nothing.
      while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
        ++count;
        at = static_cast<const char*>(found) + 1;
      }
    }
    ::close(fd);
    if (count != kBigLines) std::abort();
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBigLines * 80);
}
BENCHMARK(BM_CatLikeLineCount)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kIngestLines = 100'000;

kavo::events::EventBusPtr fresh_bus(const std::string& name) {
  const fs::path path = bench_dir().path() / name;
  // The round number starts again at 0 whenever the benchmark function is entered, so names
  // repeat. SQLite's -wal and -shm companions go with the database, since they belong to the old
  // one; removing a file that does not exist is no error.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  auto store = kavo::events::store::open_store(StoreBackend::Sqlite{path});
  if (!store) std::abort();
  return std::make_shared<kavo::events::EventBus>(*store);
}

void BM_ConnectorIngest(benchmark::State& state) {
  const fs::path file = make_file("ingest.txt", kIngestLines);
  const fs::path project = bench_dir().path();
  std::size_t round = 0;
  for (auto _ : state) {
    // Opening the store and making the runtime stay off the clock; building the connector,
    // starting it and waiting for it are timed.
    state.PauseTiming();
    auto bus = fresh_bus("ingest-" + std::to_string(round++) + ".db");
    kavo::util::CurrentThreadRuntime runtime;
    state.ResumeTiming();
    // The bus and paths are passed as parameters by value, so the coroutine's own frame holds them
    // for as long as it runs.
    runtime.block_on([](kavo::events::EventBusPtr bus, fs::path project,
                        fs::path file) -> asio::awaitable<void> {
      kavo::util::YamlMapping entry;
      entry.push_back(
          {kavo::util::YamlValue::string("path"), kavo::util::YamlValue::string(file.string())});
      auto connector = kavo::connectors::file_read_factory()->build(
          "notes", kavo::util::YamlValue::mapping(std::move(entry)));
      if (!connector) std::abort();
      auto handle =
          co_await (*connector)
              ->start("notes", {project, bus, nullptr, kavo::connectors::RouterInProcess::Running});
      if (!handle) std::abort();
      // Without this wait the iteration would end once the connector had started, not when its
      // task was done.
      co_await handle->task.join();
    }(bus, project, file));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kIngestLines));
}
// The fixed count keeps the library from choosing its own number of rounds, each of which fills a
// new database with 100 000 events.
BENCHMARK(BM_ConnectorIngest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainPublishLoop(benchmark::State& state) {
  const fs::path file = make_file("ingest.txt", kIngestLines);
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bus = fresh_bus("plain-" + std::to_string(round++) + ".db");
    kavo::util::CurrentThreadRuntime runtime;
    std::ifstream in(file);
    std::vector<std::string> lines;
    // Reading the file and dropping the line endings happen before the clock resumes, so this side
    // times only the making and publishing of events.
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
    }
    state.ResumeTiming();
    runtime.block_on([](kavo::events::EventBusPtr bus,
                        const std::vector<std::string>& lines) -> asio::awaitable<void> {
      for (const std::string& line : lines) {
        auto event =
            kavo::events::Event::create(
                "notes", kavo::events::UserMessageReceived{kavo::llm::Message::user(line), "notes"},
                "notes")
                .with_correlation(kavo::util::Uuid::new_v4());
        // Each publish is awaited before the next event is made, so events go in one at a time and
        // in the order of the lines.
        if (!co_await bus->publish(std::move(event))) std::abort();
      }
    }(bus, lines));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kIngestLines));
}
BENCHMARK(BM_PlainPublishLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
