// cron-next: the occurrences of a cron expression after an instant, in local
// time under TZ.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "probe.hpp"
#include "util/cron/next.hpp"
#include "util/time/parse.hpp"

namespace kavo::probe {
namespace {

// RFC 3339 in local time with its offset, e.g. 2025-03-30T03:00:00+02:00.
std::string local_text(util::UtcTime instant, const util::TimeZoneOffsets& zone) {
  // The offset is taken at the instant itself, so results on either side of a clock change each
  // carry their own offset.
  const std::int64_t offset = zone.utc_offset(instant.seconds);
  std::string text =
      util::to_rfc3339(util::UtcTime{instant.seconds + offset, 0}, util::UtcSuffix::NumericUtc);
  // Formatting the shifted instant as UTC gives local clock digits with a false "+00:00"; these
  // six characters are cut to make room for the real offset.
  text.resize(text.size() - 6);
  // Sign and size are split so the divisions work on a positive number: -12600 gives 12600, hence
  // 3 and 30, printed as "-03:30".
  const std::int64_t magnitude = offset < 0 ? -offset : offset;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%c%02lld:%02lld", offset < 0 ? '-' : '+',
                static_cast<long long>(magnitude / 3600),
                static_cast<long long>(magnitude % 3600 / 60));
  return text + suffix;
}

int cron_next(std::span<const std::string> args) {
  static constexpr std::string_view kUsage = "cron-next EXPR FROM [COUNT]";
  if (args.size() < 2 || args.size() > 3) return usage_error(kUsage);
  auto schedule = util::parse_cron(args[0]);
  if (!schedule) return fail("cron: invalid expression '" + args[0] + "': " + schedule.error());
  auto from = util::parse_rfc3339_lenient(args[1]);
  if (!from) return fail("invalid FROM: " + from.error());
  long count = 1;
  if (args.size() == 3) {
    char* end = nullptr;
    count = std::strtol(args[2].c_str(), &end, 10);
    // Rejects text without digits, trailing characters as in "3x", and counts below 1.
    if (end == args[2].c_str() || *end != '\0' || count < 1) return usage_error(kUsage);
  }
  const util::TimeZoneOffsets& zone = util::process_time_zone();
  util::UtcTime after = *from;
  for (long i = 0; i < count; ++i) {
    auto next = util::next_occurrence(*schedule, after, zone);
    if (!next) {
      std::cout << "none\n";
      break;
    }
    std::cout << local_text(*next, zone) << "\n";
    // Each result becomes the next starting point, so the loop advances only because
    // next_occurrence looks past the instant it is given.
    after = *next;
  }
  return 0;
}

KAVO_PROBE_COMMAND("cron-next", "cron-next EXPR FROM [COUNT]", cron_next);

}  // namespace
}  // namespace kavo::probe
