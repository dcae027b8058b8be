/*
 * Runs the project scaffold and prints the listing it returns; on failure nothing is printed and
 * its error is passed on.
 */
#include "cli/commands.hpp"
#include "cli/scaffold/scaffold.hpp"
#include "util/io/stdout_writer.hpp"

namespace kavo::cli {

CommandResult run_init_command(const Init& args) {
  auto listing = init_command({.name = args.name, .example = args.example});
  if (!listing) return std::unexpected(listing.error());
  util::stdout_writer().write(*listing);
  return {};
}

}  // namespace kavo::cli
