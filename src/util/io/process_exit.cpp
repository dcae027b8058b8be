#include "util/io/process_exit.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "util/io/stdout_writer.hpp"

namespace kavo::util {

void flush_process_output() {
  // try_write reports failures without acting on them: an exit already under
  // way keeps its own status even when standard output is a broken pipe.
  (void)stdout_writer().try_write({});
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

void end_process(int status) {
  flush_process_output();
  ::_exit(status);
}

void end_process_with_message(int status, std::string_view text) {
  flush_process_output();
  (void)write_all(STDERR_FILENO, text);
  ::_exit(status);
}

}  // namespace kavo::util
