/*
 * Turns cron text into bit sets that a search can test one calendar value at a time. parse_cron
 * splits the text on blanks, swaps a shorthand for its expansion, and runs each field through
 * read_field, read_item and read_value against its row of kFields. The results gather in vectors
 * indexed by value and are copied into the schedule only after every field has parsed, so a caller
 * gets a whole schedule or the first error met. The functions share no mutable state and pass
 * views of the text around; error messages copy what they quote.
 */
#include "util/cron/schedule.hpp"

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace kavo::util {
namespace {

// Both limits are inclusive. The upper one also sizes the vector in read_field, so raising it
// calls for a wider bitset in CronSchedule, or a fold as for weekday 7.
struct FieldSpec {
  std::string_view name;
  unsigned min;
  unsigned max;
  // Three-letter names for the values from `min` on, or empty.
  std::span<const std::string_view> names;
  // Lets `?` stand for the whole range; in other fields it falls through to read_value and is
  // refused.
  bool day_field;
};

// Order matters: a name's value is its index plus the field's minimum, so "jan" is 0 + 1 = 1 and
// "dec" is 11 + 1 = 12. Names must be lower case, as read_value lowers only the input.
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

// Seconds first: a five-field expression is read with "0" put in front.
constexpr std::array<FieldSpec, 6> kFields = {{
    {"seconds", 0, 59, {}, false},
    {"minutes", 0, 59, {}, false},
    {"hours", 0, 23, {}, false},
    {"day of month", 1, 31, {}, true},
    {"month", 1, 12, kMonthNames, false},
    // 7 is accepted as a second Sunday and folded onto 0 after reading.
    {"day of week", 0, 7, kWeekdayNames, true},
}};

using Error = std::unexpected<std::string>;

std::string in_field(const FieldSpec& field) {
  return " in the " + std::string(field.name) + " field";
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A number or a name of the field, range-checked.
std::expected<unsigned, std::string> read_value(std::string_view text, const FieldSpec& field) {
  // Reached when part of an item is left out: `-5` and `5-` each split into an empty half, and
  // `/5` has an empty base.
  if (text.empty()) return Error("missing value" + in_field(field));
  if (is_digit(text.front())) {
    std::uint64_t value = 0;
    for (char c : text) {
      if (!is_digit(c)) return Error("invalid value '" + std::string(text) + "'" + in_field(field));
      // Anything past six digits is out of range anyway; stop before overflow.
      if (value < 1'000'000) value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < field.min || value > field.max) {
      // A number that hit the cap has lost digits, so the text is quoted as written; a smaller one
      // is printed as read, so `075` shows as 75.
      return Error("value " + (value >= 1'000'000 ? std::string(text) : std::to_string(value)) +
                   " out of range " + std::to_string(field.min) + "-" + std::to_string(field.max) +
                   in_field(field));
    }
    return static_cast<unsigned>(value);
  }
  if (text.size() == 3) {
    for (std::size_t i = 0; i < field.names.size(); ++i) {
      const std::string_view name = field.names[i];
      if (lower(text[0]) == name[0] && lower(text[1]) == name[1] && lower(text[2]) == name[2]) {
        return field.min + static_cast<unsigned>(i);
      }
    }
  }
  return Error("invalid value '" + std::string(text) + "'" + in_field(field));
}

std::expected<unsigned, std::string> read_step(std::string_view text, const FieldSpec& field) {
  if (text.empty()) return Error("missing step" + in_field(field));
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return Error("invalid step '" + std::string(text) + "'" + in_field(field));
    if (value < 1'000'000) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // A step of 0 would keep the loop in read_item on the same value for ever.
  if (value == 0) return Error("step 0" + in_field(field));
  // The clamp changes no result: any step wider than the field leaves just the first value.
  return static_cast<unsigned>(value > 1'000'000 ? 1'000'000 : value);
}

// One list item: `*`, `?`, `a`, `a-b`, each optionally followed by `/n`.
std::expected<void, std::string> read_item(std::string_view item, const FieldSpec& field,
                                           std::vector<bool>& out) {
  if (item.empty()) return Error("empty list item" + in_field(field));
  std::optional<unsigned> step;
  std::string_view base = item;
  if (std::size_t slash = item.find('/'); slash != std::string_view::npos) {
    auto parsed = read_step(item.substr(slash + 1), field);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    step = *parsed;
    base = item.substr(0, slash);
  }
  unsigned first = field.min;
  unsigned last = field.max;
  if (base == "*" || (base == "?" && field.day_field)) {
    // the whole range
  } else if (std::size_t dash = base.find('-'); dash != std::string_view::npos) {
    auto a = read_value(base.substr(0, dash), field);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = read_value(base.substr(dash + 1), field);
    if (!b) return std::unexpected(std::move(b.error()));
    // Ranges do not wrap: `fri-sun` is 5-0 and refused, while `fri-7` is 5-7 and, after the fold
    // in parse_cron, covers Friday to Sunday.
    if (*a > *b) {
      return Error("backwards range " + std::string(base) + in_field(field));
    }
    first = *a;
    last = *b;
  } else {
    auto a = read_value(base, field);
    if (!a) return std::unexpected(std::move(a.error()));
    first = *a;
    // `a/n` runs from a to the end of the field; a bare value is itself.
    if (!step) last = *a;
  }
  const unsigned by = step.value_or(1);
  // `5/10` in the hours sets 5 and 15, then stops because 23 - 15 = 8 is less than 10. Leaving
  // before the addition keeps v inside the vector.
  for (unsigned v = first; v <= last; v += by) {
    out[v] = true;
    if (last - v < by) break;
  }
  return {};
}

std::expected<std::vector<bool>, std::string> read_field(std::string_view text,
                                                         const FieldSpec& field) {
  // Indexed by the value itself, so fields that start at 1 have a slot 0 that stays false.
  std::vector<bool> values(field.max + 1, false);
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view item =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // Items only set bits, so overlaps and repeats merge: `1-5,3` equals `1-5`.
    if (auto status = read_item(item, field, values); !status) {
      return std::unexpected(std::move(status.error()));
    }
    // Tested after the item is read, so `1,` still yields a last, empty item and is refused.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return values;
}

// Copies as far as both sides reach. The weekday vector has 8 slots for 7 bits, so its slot 7 is
// dropped here.
template <std::size_t N>
void fill(std::bitset<N>& bits, const std::vector<bool>& values) {
  for (std::size_t i = 0; i < N && i < values.size(); ++i) bits[i] = values[i];
}

// The match is exact, letter case included. Expansions carry all six fields and are literals, so
// the views that parse_cron splits from them stay valid.
std::optional<std::string_view> shorthand(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kShorthands = {{
      {"@yearly", "0 0 0 1 1 *"},
      {"@annually", "0 0 0 1 1 *"},
      {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"},
      {"@daily", "0 0 0 * * *"},
      {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  }};
  for (const auto& [name, expansion] : kShorthands) {
    if (name == text) return expansion;
  }
  return std::nullopt;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// A run of blanks is one separator, and blanks at either end make no field. Blank text gives an
// empty list, which parse_cron reports as 0 fields found.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

}  // namespace

// An unrestricted field has all its bits set, so `&&` leaves the decision to the other one. `0 0
// 13 * 5` restricts both and fires on the 13th as well as on Fridays. The arguments must be in
// range, since the bitset index is unchecked.
bool CronSchedule::matches_day(unsigned day_of_month, unsigned weekday) const {
  const bool dom = days_of_month[day_of_month];
  const bool dow = days_of_week[weekday];
  if (day_of_month_restricted && day_of_week_restricted) return dom || dow;
  return dom && dow;
}

std::expected<CronSchedule, std::string> parse_cron(std::string_view expression) {
  std::vector<std::string_view> fields = split_fields(expression);
  if (fields.size() == 1 && fields.front().starts_with('@')) {
    auto expansion = shorthand(fields.front());
    if (!expansion) return Error("unsupported shorthand '" + std::string(fields.front()) + "'");
    fields = split_fields(*expansion);
  }
  if (fields.size() != 5 && fields.size() != 6) {
    return Error("expected 5 or 6 fields, found " + std::to_string(fields.size()));
  }
  // From here on the positions line up with kFields, which the fixed indices below rely on.
  if (fields.size() == 5) fields.insert(fields.begin(), "0");
  std::array<std::vector<bool>, 6> values;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto field = read_field(fields[i], kFields[i]);
    if (!field) return std::unexpected(std::move(field.error()));
    values[i] = std::move(*field);
  }
  // Has to happen before fill, which would lose slot 7.
  if (values[5][7]) values[5][0] = true;
  CronSchedule schedule;
  fill(schedule.seconds, values[0]);
  fill(schedule.minutes, values[1]);
  fill(schedule.hours, values[2]);
  fill(schedule.days_of_month, values[3]);
  fill(schedule.months, values[4]);
  fill(schedule.days_of_week, values[5]);
  auto restricted = [](std::string_view f) { return f != "*" && f != "?"; };
  schedule.day_of_month_restricted = restricted(fields[3]);
  schedule.day_of_week_restricted = restricted(fields[5]);
  return schedule;
}

}  // namespace kavo::util
