// Fork-resume from the browser: the popup's keys, the background job that
// resumes the selected run at the selected step as a new run, the channel that
// brings the job's outcome back to the loop, and the progress the loop reads
// from the log while the job runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "cli/observe/app.hpp"
#include "cli/observe/fork_popup.hpp"
#include "cli/observe/keys.hpp"
#include "util/async/bounded_queue.hpp"

namespace kavo::cli::observe {

using ForkChannel = util::BoundedQueue<ForkOutcome>;
using ForkChannelPtr = std::shared_ptr<ForkChannel>;
inline constexpr std::size_t kForkChannelCapacity = 4;

// Starts a fork job of (parent stream, fork step) and yields its number; the
// loop gives one that spawns the job with its channel.
using ForkStarter =
    std::function<std::uint64_t(std::string parent_stream, std::string fork_step)>;

// A key while the popup is present. Loads it starts (opening the new run) are
// awaited here; their error text ends the browser.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> handle_popup_key(
    ObserveApp& app, const Key& key, const ForkStarter& start);

// On every progress tick: while a job runs, finds its new stream among the runs
// started since the popup opened, then reads the stream's new events.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> fork_progress(
    ObserveApp& app);

// A job's outcome: the run list is refreshed, and the popup moves on when it
// still shows that very job.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> handle_fork_outcome(
    ObserveApp& app, ForkOutcome outcome);

// The job proper: loads the project, builds a runtime (no approval or
// reasoning channel), resumes the run; the new stream id or the error text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> run_fork_resume(
    std::filesystem::path project_dir, std::string parent_stream, std::string fork_step);

// Starts the job as a detached task on `executor`; its outcome goes to the
// channel, waiting for room, and is dropped once the channel is closed.
void spawn_fork_resume(boost::asio::any_io_executor executor, std::filesystem::path project_dir,
                       std::string parent_stream, std::string fork_step, std::uint64_t job,
                       ForkChannelPtr channel);

}  // namespace kavo::cli::observe
