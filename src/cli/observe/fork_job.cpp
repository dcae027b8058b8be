#include "cli/observe/fork.hpp"

namespace kavo::cli::observe {

// Stand-in until the resume of a recorded run exists in this build.
boost::asio::awaitable<std::expected<std::string, std::string>> run_fork_resume(
    std::filesystem::path, std::string, std::string) {
  co_return std::unexpected(std::string("fork-resume is not available in this build"));
}

}  // namespace kavo::cli::observe
