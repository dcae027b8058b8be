// The project commands against their natural limits, in one run:
// - the four schema documents built and turned into text, against turning the
//   same already-built documents into text;
// - the default scaffold written into a fresh folder, against writing the same
//   bytes into the same layout with plain open/write/close;
// - the pipelines listing over 200 files, against load_pipeline_file on the
//   same files alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/pipelines.hpp"
#include "cli/scaffold/scaffold.hpp"
#include "config/loader.hpp"
#include "config/schema/documents.hpp"
#include "util/json/pretty_text.hpp"

namespace {

using namespace kavo;
namespace fs = std::filesystem;

// Scratch space: KAVO_BENCH_DIR, else /dev/shm where it exists (a disk's timing
// swings between runs), else the temporary folder.
fs::path scratch(const char* name) {
  fs::path base = std::getenv("KAVO_BENCH_DIR")  ? fs::path(std::getenv("KAVO_BENCH_DIR"))
                  : fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                 : fs::temp_directory_path();
  // mkdtemp writes the chosen suffix over the six X characters in place, so it needs a writable
  // string of its own. The folder is new on every call, and the caller has to remove it.
  std::string pattern = (base / (std::string(name) + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data());
}

// Builds every document again in each iteration. Subtracting the time of the next benchmark leaves
// the cost of building.
void BM_SchemaBuildAndText(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (std::string_view kind : config::kSchemaKinds) {
      bytes += util::json_value_pretty_text(*config::schema_document(kind)).size();
    }
    // Handing over the byte total keeps the compiler from dropping the work whose result nobody
    // else reads.
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SchemaBuildAndText);

void BM_SchemaTextOfBuiltDocuments(benchmark::State& state) {
  // Filled before the timed loop, so that only the conversion to text is measured.
  std::vector<nlohmann::json> documents;
  for (std::string_view kind : config::kSchemaKinds) {
    documents.push_back(*config::schema_document(kind));
  }
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& document : documents) bytes += util::json_value_pretty_text(document).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SchemaTextOfBuiltDocuments);

// The files one default scaffold writes, read back from a scaffold made once.
struct ScaffoldBytes {
  // In the order of the directory walk, which names a folder before what lies in it. Replaying the
  // list with plain mkdir relies on this, as mkdir makes no missing parents.
  std::vector<std::string> dirs;
  std::vector<std::pair<std::string, std::string>> files;
};

// Runs the real init_project once and reads the result back, so the plain writes follow the
// scaffold when its files change.
ScaffoldBytes scaffold_bytes() {
  const fs::path sample = scratch("kavo-bench-sample");
  if (!cli::init_project(sample, {.name = "bench", .example = std::nullopt})) std::abort();
  ScaffoldBytes bytes;
  for (const auto& entry : fs::recursive_directory_iterator(sample)) {
    // Paths are kept relative so the layout can be laid under another root: sample/x/y.yml is
    // stored as x/y.yml.
    const std::string relative = fs::relative(entry.path(), sample).string();
    if (entry.is_directory()) {
      bytes.dirs.push_back(relative);
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    bytes.files.emplace_back(relative, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  fs::remove_all(sample);
  return bytes;
}

// Each iteration writes into its own numbered folder, 0, 1, 2 and so on, so no run meets files of
// an earlier one. Creating that folder is timed here and in the plain version alike; removing them
// all waits until the loop is over.
void BM_ScaffoldInit(benchmark::State& state) {
  const fs::path base = scratch("kavo-bench-init");
  std::size_t round = 0;
  for (auto _ : state) {
    const fs::path root = base / std::to_string(round++);
    ::mkdir(root.c_str(), 0777);
    if (!cli::init_project(root, {.name = "bench", .example = std::nullopt})) std::abort();
  }
  fs::remove_all(base);
}
BENCHMARK(BM_ScaffoldInit);

void BM_ScaffoldPlainWrites(benchmark::State& state) {
  const ScaffoldBytes bytes = scaffold_bytes();
  const fs::path base = scratch("kavo-bench-plain");
  std::size_t round = 0;
  for (auto _ : state) {
    const fs::path root = base / std::to_string(round++);
    ::mkdir(root.c_str(), 0777);
    for (const std::string& dir : bytes.dirs) ::mkdir((root / dir).c_str(), 0777);
    for (const auto& [relative, text] : bytes.files) {
      const int fd =
          ::open((root / relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      // A short write counts as a failure too, otherwise an iteration could write fewer bytes than
      // the scaffold and still be timed.
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::abort();
      }
      ::close(fd);
    }
  }
  fs::remove_all(base);
}
BENCHMARK(BM_ScaffoldPlainWrites);

// 200 pipeline files of three steps each.
fs::path pipelines_project() {
  // Made on the first call and kept for the whole process: both pipeline benchmarks read the same
  // files, and main removes them.
  static const fs::path root = [] {
    const fs::path made = scratch("kavo-bench-pipelines");
    fs::create_directory(made / "pipelines");
    for (int i = 0; i < 200; ++i) {
      // Adding 1000 gives every file name four digits, p1000.yml to p1199.yml, so sorting by name
      // is also sorting by number. The names inside the files run from p0 to p199. The temporary
      // stream closes at the end of the statement, which completes the file.
      std::ofstream(made / "pipelines" / ("p" + std::to_string(1000 + i) + ".yml"))
          << "name: p" << i << "\ndescription: Pipeline " << i
          << "\ninputs:\n  - name: task\nsteps:\n  - id: a\n    agent: w\n    task: "
             "\"${inputs.task}\"\n"
             "  - id: b\n    tool: t\n    depends_on: [a]\n  - id: c\n    ask: ok?\n    "
             "depends_on: "
             "[a, b]\noutput:\n  any_of: [c, b]\n";
    }
    return made;
  }();
  return root;
}

// Takes the listing's text and only counts it, so no terminal or file output enters the timing.
class Discard final : public cli::CommandOutput {
 public:
  void out(std::string_view text) override { bytes += text.size(); }
  void err(std::string_view text) override { bytes += text.size(); }
  void flush() override {}
  std::size_t bytes = 0;
};

void BM_PipelinesCommand(benchmark::State& state) {
  const fs::path root = pipelines_project();
  for (auto _ : state) {
    // New for each iteration, so the count covers a single listing.
    Discard output;
    if (!cli::pipelines_command(root, output)) std::abort();
    benchmark::DoNotOptimize(output.bytes);
  }
}
BENCHMARK(BM_PipelinesCommand);

void BM_LoadPipelineFilesAlone(benchmark::State& state) {
  const fs::path root = pipelines_project();
  // The paths are gathered before the loop, which keeps the directory walk out of the measured
  // time and leaves the loading alone.
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(root / "pipelines"))
    paths.push_back(entry.path());
  const config::TemplateVariables none;
  for (auto _ : state) {
    std::size_t steps = 0;
    for (const fs::path& path : paths)
      steps += config::load_pipeline_file(path, none)->steps.size();
    benchmark::DoNotOptimize(steps);
  }
}
BENCHMARK(BM_LoadPipelineFilesAlone);

}  // namespace

// Written out instead of BENCHMARK_MAIN because the shared pipelines folder must be removed after
// the last benchmark. If a filter left out both benchmarks that use it, the call below creates the
// folder just to delete it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // With an error code the removal does not throw, so a leftover folder does not change the exit
  // status.
  fs::remove_all(pipelines_project(), ec);
  return 0;
}
