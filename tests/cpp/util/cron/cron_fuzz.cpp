// libFuzzer target over cron expressions: parsing must stay total, and a
// schedule that parses must yield a next time strictly after the start (or
// none) in the process's time zone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/cron/next.hpp"
#include "util/cron/schedule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto schedule = kavo::util::parse_cron(text);
  if (!schedule) return 0;
  const kavo::util::UtcTime start{1767225600, 0};  // 2026-01-01T00:00:00Z
  const auto next = kavo::util::next_occurrence(*schedule, start, kavo::util::process_time_zone());
  if (next && !(start < *next)) std::abort();
  return 0;
}
