// The fork job: everything it uses is its own (project, runtime, store
// handle), so it shares nothing with the browser but the log it writes.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "cli/observe/fork.hpp"
#include "config/loader.hpp"
#include "handlers/resume_pipeline.hpp"
#include "runtime/runtime.hpp"
#include "util/async/blocking.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::cli::observe {

namespace {

// The run's plan and step lines would land on the browser's screen: they go
// to /dev/null instead.
class DiscardedOutput {
 public:
  DiscardedOutput() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), writer_(fd_) {}
  ~DiscardedOutput() {
    writer_.discard();
    if (fd_ >= 0) ::close(fd_);
  }
  util::StdoutWriter& writer() { return writer_; }

 private:
  int fd_;
  util::StdoutWriter writer_;
};

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> run_fork_resume(
    std::filesystem::path project_dir, std::string parent_stream, std::string fork_step) {
  auto project = config::load_project(project_dir);
  if (!project) co_return std::unexpected("failed to load project: " + project.error().message());
  const auto reaper = co_await boost::asio::this_coro::executor;
  // The build reads files and opens the store: it runs on the blocking pool.
  auto built =
      co_await util::blocking([loaded = std::move(*project), dir = project_dir, reaper]() mutable {
        return runtime::RuntimeBuilder(std::move(loaded), dir, connectors::RouterInProcess::Absent)
            .build(runtime::McpInput{}, reaper);
      });
  if (!built) co_return std::unexpected(std::move(built.error()));
  DiscardedOutput output;
  auto resumed = co_await handlers::resume_pipeline(*built, std::move(parent_stream),
                                                    std::move(fork_step), output.writer());
  if (!resumed) co_return std::unexpected(std::move(resumed.error()));
  if (!resumed->result.success) {
    co_return std::unexpected("pipeline completed with errors on stream " + resumed->stream_id);
  }
  co_return resumed->stream_id;
}

}  // namespace kavo::cli::observe
