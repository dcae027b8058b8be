/*
 * Copies the parsed arguments into RunListOptions and has read_project_store run list_runs on the
 * store it provides for `args.dir`.
 */
#include "cli/commands.hpp"
#include "cli/run_listing.hpp"
#include "cli/store_reading.hpp"

namespace kavo::cli {

CommandResult run_runs_command(const Runs& args) {
  RunListOptions options{args.pipeline, args.limit, args.raw};
  return read_project_store(args.dir, [options](events::store::EventStorePtr store, WriteText out) {
    return list_runs(std::move(store), options, std::move(out));
  });
}

}  // namespace kavo::cli
