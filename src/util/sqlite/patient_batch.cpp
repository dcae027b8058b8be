/*
 * Reruns a SQL batch, pausing 10 ms between tries, while it fails as busy and time remains.
 */
#include "util/sqlite/patient_batch.hpp"

#include <sqlite3.h>

#include <thread>

namespace kavo::util::sqlite {

SqliteResult<void> execute_batch_patiently(Connection& db, const char* sql,
                                           std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto done = db.execute_batch(sql);
    // Tested after the try, so zero patience still runs the batch once.
    if (done || (done.error().code & 0xFF) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      return done;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kavo::util::sqlite
