/*
 * Words the notice about runs whose stop went unrecorded and supplies the callback that prints it.
 * The callback owns its copy of the command name, formats through the first function and ignores
 * the result of the write.
 */
#include "cli/unrecorded_stop.hpp"

#include <string>
#include <utility>

#include "util/io/stdout_writer.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::cli {

std::string unrecorded_stop_line(std::string_view command, std::size_t runs,
                                 const events::store::StoreError& error) {
  const std::string them = runs == 1 ? "it" : "them";
  // Line breaks in the error text are replaced so that the notice stays one line.
  return std::string(command) + ": could not record the stop of " + std::to_string(runs) +
         (runs == 1 ? " run: " : " runs: ") +
         util::escape_controls(error.text(), util::Newline::Replace) + "; the next start records " +
         them + " as ended\n";
}

runtime::StopRecordFailed report_unrecorded_stop(std::string command) {
  return [command = std::move(command)](std::size_t runs, const events::store::StoreError& error) {
    (void)util::write_all(2, unrecorded_stop_line(command, runs, error));
  };
}

}  // namespace kavo::cli
