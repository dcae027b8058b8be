// A project with pipelines written in the test, built on the runtime fixture's
// store and bus, and the helpers pipeline tests read the store with.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "config/pipeline.hpp"
#include "handlers/run_pipeline.hpp"
#include "runtime/runtime_fixture.hpp"

namespace kavo::handlers::testing {

// A test fills project_ first and calls build() after, as that call passes the project, store,
// bus, provider and executor on to the builder. The run helpers return once the pipeline has
// ended, so a test can read its events back right away.
class PipelineFixture : public runtime::testing::StoreBusFixture {
 public:
  // ASSERT_TRUE leaves this method only, so the calling test goes on after a text that doesn't
  // parse, with the failure recorded. A second pipeline of the same name replaces the first.
  void add_pipeline(const std::string& text) {
    auto pipeline = config::read_pipeline_config(text);
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error().message();
    project_.pipelines.insert_or_assign(pipeline->name, *pipeline);
  }

  runtime::Runtime build(
      std::chrono::milliseconds approval_timeout = std::chrono::milliseconds(300)) {
    project_.config.name = "demo";
    runtime::RuntimeBuilder builder(project_, dir_, connectors::RouterInProcess::Absent);
    builder.store = store_;
    builder.bus = bus_;
    builder.llm = provider_;
    builder.executor = executor_;
    builder.approval_timeout = approval_timeout;
    // The coroutine reads its captures through the temporary closure, which lives until this
    // return statement ends; run() has finished the coroutine by then.
    return run([&]() -> boost::asio::awaitable<runtime::Runtime> {
      auto built = std::move(builder).build(runtime::McpInput{}, runtime_.executor());
      EXPECT_TRUE(built.has_value()) << built.error();
      co_return std::move(*built);
    }());
  }

  // A run on a given stream: nothing printed, no PipelineCompleted.
  std::expected<RunPipelineResult, std::string> run_named(const runtime::Runtime& rt,
                                                          const std::string& name,
                                                          const std::string& stream) {
    auto request = PipelineRunRequest::make(name, {});
    request.stream_id = stream;
    return run(run_pipeline(std::move(request), rt));
  }

  // Runs the request; the printed lines land in `printed_`.
  std::expected<RunPipelineResult, std::string> run_request(PipelineRunRequest request,
                                                            const runtime::Runtime& rt) {
    int fds[2];
    // Nobody reads until the run is over, so a full pipe must make a write fail rather than block
    // for good. The inner scope ends the writer before its descriptor is closed, and with the
    // write end closed the read loop meets the end of the data.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::expected<RunPipelineResult, std::string> result;
    {
      util::StdoutWriter out(fds[1]);
      result = run(run_pipeline(std::move(request), rt, out));
      (void)out.flush();
    }
    close(fds[1]);
    printed_.clear();
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) printed_.append(buf, n);
    close(fds[0]);
    return result;
  }

  std::vector<std::string> kinds(const std::string& stream) {
    std::vector<std::string> out;
    for (const auto& event : read(stream)) out.emplace_back(event.kind.type_name());
    return out;
  }

  // Copies the payloads of type T in the order read() gives the events; a stream without any
  // yields an empty vector, which tests use to show that nothing was recorded.
  template <typename T>
  std::vector<T> payloads(const std::string& stream) {
    std::vector<T> out;
    for (const auto& event : read(stream)) {
      if (const auto* p = event.kind.template get_if<T>()) out.push_back(*p);
    }
    return out;
  }

  config::LoadedProject project_;
  runtime::ActionExecutorPtr executor_;  // none: the build makes the real one
  std::string printed_;
};

}  // namespace kavo::handlers::testing
