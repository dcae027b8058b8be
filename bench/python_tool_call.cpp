// Python tool calls against their natural limits, in one run of an embedded
// interpreter:
// - one call of `def f(a: int) -> int` through the executor (JSON arguments,
//   the hop to the blocking pool, the interpreter lock, str() of the result)
//   against the bare call of the same function with the same keyword dict
//   under the lock on one thread;
// - calls per second with 2, 4 and 8 steps calling at once (they serialise on
//   the interpreter lock);
// - a pipeline of two parallel tool steps that each sleep 0.3 s, which ends in
//   about 0.3 s only if the lock is let go while a tool waits.
#include <Python.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/loader.hpp"
#include "handlers/run_pipeline.hpp"
#include "python/engine_hooks.hpp"
#include "python/held_lock.hpp"
#include "python/tool_callable.hpp"
#include "runtime/python_tool_caller.hpp"
#include "runtime/runtime.hpp"
#include "util/async/blocking.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/runtime.hpp"
#include "util/process/unique_fd.hpp"

namespace {

using namespace kavo;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Started once and never finalised: engine records may still hold objects.
void ensure_interpreter() {
  static const bool started = [] {
    Py_InitializeEx(0);
    python::install_engine_hooks();
    (void)PyEval_SaveThread();  // engine threads take the lock as they need it
    return true;
  }();
  (void)started;
}

// A function defined by `source` under `name`, as a new reference.
PyObject* define_function(const char* source, const char* name) {
  python::HeldLock lock;
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* code = Py_CompileString(source, "<bench>", Py_file_input);
  if (code == nullptr) std::abort();
  PyObject* done = PyEval_EvalCode(code, globals, globals);
  if (done == nullptr) std::abort();
  Py_DECREF(done);
  Py_DECREF(code);
  PyObject* function = PyDict_GetItemString(globals, name);
  Py_XINCREF(function);
  Py_DECREF(globals);
  if (function == nullptr) std::abort();
  return function;
}

struct OneToolExecutor {
  OneToolExecutor() {
    ensure_interpreter();
    engine::tools::ToolCatalog catalog;
    engine::tools::PythonTool entry;
    entry.head.definition.name = "f";
    entry.callable = std::make_shared<python::InterpreterCallable>(
        define_function("def f(a: int) -> int:\n    return a + 1\n", "f"), false);
    catalog.insert_python("f", std::move(entry));
    executor = runtime::make_action_executor(
        {std::make_shared<const engine::tools::ToolCatalog>(std::move(catalog)),
         nullptr,
         nullptr,
         runtime::python_tool_caller(),
         {}});
  }
  runtime::ActionExecutorPtr executor;
  engine::tools::ToolCallContext context;
};

void BM_ExecutorCall(benchmark::State& state) {
  OneToolExecutor tool;
  util::CurrentThreadRuntime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto outcome = co_await tool.executor->execute("f", R"({"a":1})", tool.context);
      if (!outcome.ok() || outcome.text != "2") std::abort();
    }
  }());
}
BENCHMARK(BM_ExecutorCall)->UseRealTime();

// The hop alone: an empty job to the blocking pool and back.
void BM_BlockingHop(benchmark::State& state) {
  util::CurrentThreadRuntime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await util::blocking([] { return 1; }));
  }());
}
BENCHMARK(BM_BlockingHop)->UseRealTime();

void BM_BareCall(benchmark::State& state) {
  ensure_interpreter();
  PyObject* function = define_function("def f(a: int) -> int:\n    return a + 1\n", "f");
  python::HeldLock lock;
  PyObject* no_args = PyTuple_New(0);
  PyObject* kwargs = Py_BuildValue("{s:i}", "a", 1);
  for (auto _ : state) {
    PyObject* result = PyObject_Call(function, no_args, kwargs);
    if (result == nullptr) std::abort();
    Py_DECREF(result);
  }
  Py_DECREF(kwargs);
  Py_DECREF(no_args);
  Py_DECREF(function);
}
BENCHMARK(BM_BareCall)->UseRealTime();

// Each of `steps` tasks makes 50 calls; items are calls.
void BM_ParallelSteps(benchmark::State& state) {
  OneToolExecutor tool;
  util::CurrentThreadRuntime rt;
  const auto steps = static_cast<int>(state.range(0));
  constexpr int kCallsPerStep = 50;
  for (auto _ : state) {
    rt.block_on([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto left = std::make_shared<std::atomic<int>>(steps);
      auto all_done = std::make_shared<util::OneShot>();
      for (int i = 0; i < steps; ++i) {
        asio::co_spawn(
            executor,
            [&tool, left, all_done]() -> asio::awaitable<void> {
              for (int call = 0; call < kCallsPerStep; ++call) {
                auto outcome = co_await tool.executor->execute("f", R"({"a":1})", tool.context);
                if (!outcome.ok()) std::abort();
              }
              if (--*left == 0) all_done->set();
            },
            asio::detached);
      }
      co_await all_done->wait();
    }());
  }
  state.SetItemsProcessed(state.iterations() * steps * kCallsPerStep);
}
BENCHMARK(BM_ParallelSteps)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// Two tool steps of one level, each calling a Python tool that sleeps `ms`.
fs::path sleeping_project(std::int64_t ms) {
  const fs::path root =
      fs::temp_directory_path() / ("kavo-bench-python-" + std::to_string(::getpid()));
  fs::create_directories(root / "tools");
  fs::create_directories(root / "pipelines");
  std::ofstream(root / "project.yml") << "name: bench\n";
  std::ofstream(root / "tools" / "sleepy.py") << "import time\n"
                                              << "def sleepy():\n"
                                              << "    time.sleep(" << ms << " / 1000)\n"
                                              << "    return 'slept'\n"
                                              << "sleepy._kavo_tool = True\n";
  std::ofstream(root / "pipelines" / "p.yml") << "name: p\n"
                                                 "steps:\n"
                                                 "  - id: one\n    tool: sleepy\n    args: {}\n"
                                                 "  - id: two\n    tool: sleepy\n    args: {}\n";
  return root;
}

// /0 is the same run without sleeping: what the pipeline itself costs (its
// events are committed to the store one by one).
void BM_TwoSleepingSteps(benchmark::State& state) {
  ensure_interpreter();
  const fs::path root = sleeping_project(state.range(0));
  auto project = config::load_project(root);
  if (!project) std::abort();
  util::CurrentThreadRuntime rt;
  auto built =
      runtime::RuntimeBuilder(std::move(*project), root, connectors::RouterInProcess::Absent)
          .build({}, rt.executor());
  if (!built) std::abort();
  util::UniqueFd null_output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  util::StdoutWriter quiet(null_output.get());
  for (auto _ : state) {
    auto result = rt.block_on(
        handlers::run_pipeline(handlers::PipelineRunRequest::make("p", {}), *built, quiet));
    if (!result || !result->success) std::abort();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_TwoSleepingSteps)
    ->Arg(0)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
