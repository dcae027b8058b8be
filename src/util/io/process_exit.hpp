// Ending the process from inside a call (the command line's exits). The
// interpreter's own shutdown does not run, so everything buffered in this
// process is written out first: C stdio, the iostreams and the stdout writer.
#pragma once

#include <string_view>

namespace kavo::util {

// Writes out every output buffer of the process (C stdio, the iostreams, the
// stdout writer); failures are left for the caller's own exit to settle.
void flush_process_output();

// Flushes every output buffer of the process, then ends it with `status`.
[[noreturn]] void end_process(int status);

// Flushes every output buffer, writes `text` to standard error unbuffered, then
// ends the process with `status`.
[[noreturn]] void end_process_with_message(int status, std::string_view text);

}  // namespace kavo::util
