// The filters. Text filters take any value by its printed form, as the
// language's users expect ({{ 5 | upper }} is "5"); collection filters refuse
// what they cannot walk.

// libstdc++ 12's std::stable_sort calls its own get_temporary_buffer, which it
// marks deprecated under C++23: the warning is about the library, not this file.
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "util/template/template_budget.hpp"
#include "util/template/template_functions.hpp"
#include "util/template/template_number.hpp"
#include "util/template/template_operators.hpp"
#include "util/template/template_text.hpp"
#include "util/text/unicode_trim.hpp"
#include "util/text/utf8.hpp"

namespace kavo::util::template_impl {

// Leaves the running filter by exception, so the helpers below need no error result of their own.
// Functions that return a value end in a call to it where no branch applies.
void fail(std::string message) {
  throw FunctionFailure{std::move(message)};
}

namespace {

using Kind = TemplateValue::Kind;

std::string kind_of(const TemplateValue& value) {
  return std::string(template_kind_name(value.kind()));
}

// No text a filter makes may outgrow the budget of a rendered text. Filters
// whose text can be larger than their input check before they build it, so
// that a text over the budget never takes the memory. The render's own budget
// may be smaller; it is checked again on the filter's result.
constexpr std::size_t kTextLimit = kTemplateOutputLimit;
static_assert(kTextLimit == 16 * 1024 * 1024, "the message below names the limit");

[[noreturn]] void text_too_large() {
  fail("text value larger than 16 MiB");
}

// Fails unless a text of `bytes` fits the budget.
void ensure_fits(std::size_t bytes) {
  if (bytes > kTextLimit) text_too_large();
}

// Appends `piece`, failing first when `out` would outgrow the budget.
void append_bounded(std::string& out, std::string_view piece) {
  // The room left is worked out by subtraction, with the size capped at the limit first: if `out`
  // were already larger, the unsigned difference would wrap to a huge number and let the piece
  // through. With 6 bytes left, a piece of 7 fails and a piece of 6 fits exactly.
  if (piece.size() > kTextLimit - std::min(out.size(), kTextLimit)) text_too_large();
  out += piece;
}

// The printed form, appended to `out` within the budget.
void append_text_of(std::string& out, const TemplateValue& value) {
  switch (append_template_printed(out, value, kTextLimit)) {
    case TemplatePrint::ok:
      return;
    case TemplatePrint::undefined:
      fail("undefined value inside a list or map");
    case TemplatePrint::too_large:
      text_too_large();
  }
}

std::string text_of(const TemplateValue& value) {
  std::string out;
  append_text_of(out, value);
  return out;
}

// Calls `visit` with each code point of `text` (an ill-formed byte is one).
template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence_length(text, i);
    // A length of 0 marks a byte that starts no valid sequence. Taking it as one byte keeps the
    // loop moving, and the pieces put together still give the whole text back.
    if (n == 0) n = 1;
    visit(text.substr(i, n));
    i += n;
  }
}

// An optional argument that was left out arrives as an undefined value, so the filters test for it
// with this. Passing an undefined value explicitly has the same effect as leaving the argument
// out.
bool given(const TemplateValue& arg) {
  return !arg.is_undefined();
}

bool flag(const TemplateValue& arg) {
  return given(arg) && template_truthy(arg);
}

// Reads an optional integer argument, with `fallback` for one not given. A value of another kind
// fails and is not converted.
std::int64_t integer_arg(const TemplateValue& arg, std::int64_t fallback, std::string_view filter) {
  if (!given(arg)) return fallback;
  if (!arg.is_integer()) fail("filter '" + std::string(filter) + "' needs an integer argument");
  const Wide value = wide_of(arg);
  // Values above the signed range are pinned to its top. Without this the cast would turn 2^63
  // into a negative number, and a huge count or width would act like a negative one.
  if (value > INT64_MAX) return INT64_MAX;
  return static_cast<std::int64_t>(value);
}

// The items of a list, the keys of a map, the code points of a text.
TemplateValue::List items_of(const TemplateValue& value, std::string_view filter) {
  // The list is returned by value, so callers may sort, reverse or move from the items while the
  // filter's input stays as it was.
  if (const auto* list = value.as_list()) return *list;
  TemplateValue::List out;
  if (const auto* map = value.as_map()) {
    for (const auto& [key, item] : *map) out.emplace_back(key);
    return out;
  }
  if (const auto* text = value.as_text()) {
    for (auto point : code_points(*text)) out.emplace_back(point);
    return out;
  }
  fail("filter '" + std::string(filter) + "' needs text, a list or a map, got " + kind_of(value));
}

// "a.b.0": map keys and list indexes, as attribute= arguments name them.
TemplateValue attribute_path(const TemplateValue& value, const TemplateValue& path) {
  // Without a path the value stands for itself, so callers can pass their attribute slot along
  // without testing it first.
  if (!given(path)) return value;
  const std::string text = text_of(path);
  TemplateValue current = value;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = std::string_view(text).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    // A lookup by key is tried first, and a list index is the second choice. For "a.b.0" the loop
    // finds key a, then key b in that result, then takes item 0 if the value reached is a list.
    if (const TemplateValue* found = current.find(part)) {
      current = *found;
    } else if (const auto* list = current.as_list()) {
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
      // The whole part has to be a number inside the list. "1x" stops before its end, "-1" does
      // not parse as an unsigned index, and an index equal to the size is one too far; these give
      // undefined and not an error.
      if (ec != std::errc() || end != part.data() + part.size() || index >= list->size())
        return TemplateValue();
      current = (*list)[index];
    } else {
      return TemplateValue();
    }
    // The test for a further dot comes after the lookup, so the last part is resolved before the
    // loop ends. A path ending in a dot therefore has one more, empty part to look up.
    if (dot == std::string::npos) return current;
    start = dot + 1;
  }
}

// Values as sort, unique, min and max compare them: texts folded to lower case
// unless case matters.
TemplateValue sort_key(const TemplateValue& value, const TemplateValue& attribute,
                       bool case_sensitive) {
  // The key is used for comparing and nothing else: the filters return the original items, so
  // folding a text here does not change what is printed. Keys that are not text are compared as
  // they are.
  TemplateValue key = attribute_path(value, attribute);
  if (!case_sensitive)
    if (const auto* text = key.as_text()) return TemplateValue(ascii_lower(*text));
  return key;
}

// ---- the filters --------------------------------------------------------------

TemplateValue f_default(const TemplateValue& v, Arguments a) {
  // An undefined value is replaced in either mode. A defined value that counts as false is
  // replaced when the second argument is true and is kept otherwise. This is why the table lets
  // undefined values through to this filter.
  const bool use_default = v.is_undefined() || (flag(a[1]) && !template_truthy(v));
  if (!use_default) return v;
  return given(a[0]) ? a[0] : TemplateValue(std::string());
}

TemplateValue f_tojson(const TemplateValue& v, Arguments) {
  std::string out;
  switch (append_template_json(out, v, kTextLimit)) {
    case TemplatePrint::ok:
      return TemplateValue(std::move(out));
    case TemplatePrint::undefined:
      fail("filter 'tojson' on an undefined value");
    case TemplatePrint::too_large:
      text_too_large();
  }
  return TemplateValue(std::move(out));
}

TemplateValue f_upper(const TemplateValue& v, Arguments) {
  return ascii_upper(text_of(v));
}
TemplateValue f_lower(const TemplateValue& v, Arguments) {
  return ascii_lower(text_of(v));
}

TemplateValue f_trim(const TemplateValue& v, Arguments a) {
  const std::string text = text_of(v);
  if (!given(a[0])) return TemplateValue(trim_unicode(text));
  const std::string chars = text_of(a[0]);
  const auto strip = code_points(chars);
  auto points = code_points(text);
  // Works on code points and not on bytes, so a multi-byte character in the argument is matched as
  // a whole. For "xxabcx" with "x", first stops at 2 and last at 5, which leaves "abc".
  auto is_strip = [&](std::string_view p) {
    return std::find(strip.begin(), strip.end(), p) != strip.end();
  };
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && is_strip(points[first])) ++first;
  while (last > first && is_strip(points[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) out += points[i];
  return out;
}

TemplateValue f_replace(const TemplateValue& v, Arguments a) {
  const std::string text = text_of(v);
  const std::string old = text_of(a[0]);
  const std::string replacement = text_of(a[1]);
  std::int64_t count = integer_arg(a[2], -1, "replace");
  // A negative count, which is also the default, means no limit on replacements. A count of 0
  // skips both replacing paths and gives the text back.
  if (count < 0) count = INT64_MAX;
  std::string out;
  if (old.empty()) {
    // Python's rule: the new text goes before every code point and at the end.
    for_each_code_point(text, [&](std::string_view point) {
      // For "ab" with the new text "-" this builds "-a-b-". With a count of 2 the two places
      // before a and b use it up, so the result is "-a-b" with nothing added at the end.
      if (count > 0) append_bounded(out, replacement), --count;
      append_bounded(out, point);
    });
    if (count > 0) append_bounded(out, replacement);
    return out;
  }
  std::size_t pos = 0;
  for (; count > 0; --count) {
    const std::size_t hit = text.find(old, pos);
    if (hit == std::string::npos) break;
    append_bounded(out, std::string_view(text).substr(pos, hit - pos));
    append_bounded(out, replacement);
    // The search goes on behind the match in the original text, so the new text is not searched
    // again and matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
    pos = hit + old.size();
  }
  // Adds what follows the last replaced match. It is needed both when no further match was found
  // and when the count ran out first.
  append_bounded(out, std::string_view(text).substr(pos));
  return out;
}

TemplateValue f_length(const TemplateValue& v, Arguments) {
  // Text is measured in code points, not bytes, which agrees with the number of items the list
  // filter makes of the same text.
  if (const auto* text = v.as_text()) return static_cast<std::int64_t>(code_points(*text).size());
  if (const auto* list = v.as_list()) return static_cast<std::int64_t>(list->size());
  if (const auto* map = v.as_map()) return static_cast<std::int64_t>(map->size());
  fail("filter 'length' needs text, a list or a map, got " + kind_of(v));
}

TemplateValue f_join(const TemplateValue& v, Arguments a) {
  const std::string separator = given(a[0]) ? text_of(a[0]) : std::string();
  std::string out;
  bool first = true;
  const auto add = [&](const TemplateValue& item) {
    // A flag marks the first item because an empty `out` would not tell: with "," the items "" and
    // "a" have to give ",a", though `out` is still empty when the second one comes.
    if (!first) append_bounded(out, separator);
    first = false;
    append_text_of(out, item);
  };
  // A text's code points are joined where they stand, not made into a list first.
  if (const auto* text = v.as_text(); text && !given(a[1])) {
    for_each_code_point(*text,
                        [&](std::string_view point) { add(TemplateValue(std::string(point))); });
    return out;
  }
  for (const auto& item : items_of(v, "join")) add(attribute_path(item, a[1]));
  return out;
}

TemplateValue f_first(const TemplateValue& v, Arguments) {
  auto items = items_of(v, "first");
  // An empty input gives undefined and not a failure, so a following default filter can supply a
  // value. For a map the result is a key, for text a code point.
  return items.empty() ? TemplateValue() : items.front();
}

TemplateValue f_last(const TemplateValue& v, Arguments) {
  auto items = items_of(v, "last");
  return items.empty() ? TemplateValue() : items.back();
}

TemplateValue f_items(const TemplateValue& v, Arguments) {
  const auto* map = v.as_map();
  if (!map) fail("filter 'items' needs a map, got " + kind_of(v));
  // Builds one two-item list of key and value per entry, the same shape that the urlencode filter
  // accepts as a list of pairs.
  TemplateValue::List out;
  for (const auto& [key, item] : *map)
    out.emplace_back(TemplateValue::List{TemplateValue(key), item});
  return out;
}

TemplateValue f_string(const TemplateValue& v, Arguments) {
  return text_of(v);
}

// Reads an optional sign, an optional base prefix and digits, and gives nothing unless the whole
// trimmed text is used up. The caller then decides between another reading and its fallback.
std::optional<Wide> parse_integer(std::string_view text, int base) {
  text = trim_unicode(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.size() > 2 && text[0] == '0') {
    // Setting bit 0x20 turns an upper-case prefix letter into lower case, so "0X1F" is read like
    // "0x1f". The prefix is dropped if it matches the base; in base 10 the x stays and makes the
    // parse fail.
    const char p = static_cast<char>(text[1] | 0x20);
    if ((p == 'x' && base == 16) || (p == 'o' && base == 8) || (p == 'b' && base == 2))
      text.remove_prefix(2);
  }
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Underscores between other characters are skipped, so "1_000" is read as 1000. One at the
    // start or the end is kept on purpose: the parse stops at it and the text is refused.
    if (text[i] == '_' && i > 0 && i + 1 < text.size()) continue;
    digits.push_back(text[i]);
  }
  // The magnitude is read without its sign and negated in the wider type, so the full unsigned
  // 64-bit range can carry a minus here. Whether the result fits a template integer is left to
  // integer_value in the caller. More digits than 64 bits hold give nothing.
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return negative ? -static_cast<Wide>(value) : static_cast<Wide>(value);
}

std::optional<double> parse_float(std::string_view text) {
  const std::string trimmed(trim_unicode(text));
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  // The number has to reach the end of the text, so "1.5kg" is refused. The finite test also drops
  // texts such as "1e999", which strtod turns into infinity.
  if (end != trimmed.c_str() + trimmed.size() || !std::isfinite(value)) return std::nullopt;
  // strtod also reads hexadecimal floats and "infinity", which are not decimal numbers.
  for (char c : trimmed)
    if (c == 'x' || c == 'X' || c == 'n' || c == 'N') return std::nullopt;
  return value;
}

TemplateValue f_int(const TemplateValue& v, Arguments a) {
  const TemplateValue fallback = given(a[0]) ? a[0] : TemplateValue(std::int64_t{0});
  const std::int64_t base = integer_arg(a[1], 10, "int");
  // The base is checked before the value is looked at, so a bad base fails even when the input is
  // already an integer and the base would not be used.
  if (base < 2 || base > 36) fail("filter 'int' needs a base from 2 to 36");
  if (v.is_integer()) return v;
  if (const bool* b = v.as_bool()) return TemplateValue(std::int64_t{*b ? 1 : 0});
  double number = 0.0;
  if (const double* d = v.as_double()) {
    number = *d;
  } else if (const auto* text = v.as_text()) {
    // Integer text is tried first, which avoids the rounding of a double for large numbers. In
    // base 10 a text such as "3.7" then goes through the decimal reading and becomes 3; in another
    // base it gives the fallback.
    if (auto parsed = parse_integer(*text, static_cast<int>(base))) {
      auto out = integer_value(*parsed);
      return out ? *out : fallback;
    }
    auto parsed = base == 10 ? parse_float(*text) : std::nullopt;
    if (!parsed) return fallback;
    number = *parsed;
  } else {
    return fallback;
  }
  // Casting a double that is out of range for the integer type is undefined, so large values are
  // turned away first. The comparison is written as a negation because NaN compares false and so
  // takes the fallback too.
  if (!(std::fabs(number) < 0x1p126)) return fallback;
  // Cuts toward zero, so -3.7 becomes -3 and not -4.
  auto out = integer_value(static_cast<Wide>(std::trunc(number)));
  return out ? *out : fallback;
}

// Numbers and booleans convert directly and text has to parse completely. Everything else, lists
// and maps included, gives the fallback and not an error.
TemplateValue f_float(const TemplateValue& v, Arguments a) {
  const TemplateValue fallback = given(a[0]) ? a[0] : TemplateValue(0.0);
  if (v.is_number()) return TemplateValue(double_of(v));
  if (const bool* b = v.as_bool()) return TemplateValue(*b ? 1.0 : 0.0);
  if (const auto* text = v.as_text())
    if (auto parsed = parse_float(*text)) return TemplateValue(*parsed);
  return fallback;
}

// Percent-encoded within the budget of `out`.
void append_encoded(std::string& out, const std::string& text) {
  // Encoding can lengthen a text, so the encoded size is computed and compared with the room left
  // before the encoded copy is made.
  if (percent_encoded_size(text) > kTextLimit - std::min(out.size(), kTextLimit)) text_too_large();
  out += percent_encode(text);
}

void append_query_pair(std::string& out, const TemplateValue& key, const TemplateValue& value) {
  // After the first pair `out` holds at least its "=", so an empty string reliably means that no
  // pair was written yet, even if that pair's key and value were empty.
  if (!out.empty()) append_bounded(out, "&");
  append_encoded(out, text_of(key));
  append_bounded(out, "=");
  append_encoded(out, text_of(value));
}

TemplateValue f_urlencode(const TemplateValue& v, Arguments) {
  std::string out;
  // A map or a list of pairs becomes a query string, so keys a and b with the values 1 and 2 give
  // "a=1&b=2". Another value is encoded as one text, with no key.
  if (const auto* map = v.as_map()) {
    for (const auto& [key, item] : *map) append_query_pair(out, TemplateValue(key), item);
    return out;
  }
  if (const auto* list = v.as_list()) {
    for (const auto& pair : *list) {
      const auto* parts = pair.as_list();
      if (!parts || parts->size() != 2) fail("filter 'urlencode' needs a list of pairs");
      append_query_pair(out, (*parts)[0], (*parts)[1]);
    }
    return out;
  }
  append_encoded(out, text_of(v));
  return out;
}

TemplateValue f_escape(const TemplateValue& v, Arguments) {
  const std::string text = text_of(v);
  ensure_fits(html_escaped_size(text));
  return html_escape(text);
}
// Returns the value unchanged and leaves no mark on it, so an escape filter later in the chain
// still escapes the text.
TemplateValue f_safe(const TemplateValue& v, Arguments) {
  return v;
}

TemplateValue f_abs(const TemplateValue& v, Arguments) {
  if (!v.is_number()) fail("filter 'abs' needs a number, got " + kind_of(v));
  if (const double* d = v.as_double()) return TemplateValue(std::fabs(*d));
  // The sign is changed in the wide type because the lowest 64-bit integer has no positive partner
  // in its own type. integer_value then reports whether the result still fits.
  auto out = integer_value(wide_of(v) < 0 ? -wide_of(v) : wide_of(v));
  if (!out) fail("integer overflow");
  return *out;
}

TemplateValue f_capitalize(const TemplateValue& v, Arguments) {
  // Everything is lowered first and then the first letter is raised, so "hELLO wORLD" becomes
  // "Hello world". A text that starts with a digit or a non-ASCII letter gets no capital.
  std::string text = ascii_lower(text_of(v));
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

TemplateValue f_title(const TemplateValue& v, Arguments) {
  std::string text = text_of(v);
  // Only the listed separators begin a new word, so "hello-wORLD" becomes "Hello-World" while
  // "foo_bar" becomes "Foo_bar". A character other than a letter also ends the word start: in
  // "2nd" the n stays small.
  bool word_start = true;
  for (char& c : text) {
    const bool separator = c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                           c == '(' || c == '{' || c == '[' || c == '<';
    if (separator) {
      word_start = true;
      continue;
    }
    if (word_start && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!word_start && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    word_start = false;
  }
  return text;
}

TemplateValue f_list(const TemplateValue& v, Arguments) {
  return items_of(v, "list");
}

TemplateValue f_reverse(const TemplateValue& v, Arguments) {
  auto items = items_of(v, "reverse");
  std::reverse(items.begin(), items.end());
  // Text goes back to text after its code points have been turned round, which keeps multi-byte
  // characters whole. items_of made these items from text, so as_text gives a valid pointer for
  // them.
  if (v.as_text()) {
    std::string out;
    for (const auto& item : items) out += *item.as_text();
    return out;
  }
  return items;
}

TemplateValue f_sort(const TemplateValue& v, Arguments a) {
  auto items = items_of(v, "sort");
  const bool case_sensitive = flag(a[1]);
  std::stable_sort(items.begin(), items.end(), [&](const TemplateValue& x, const TemplateValue& y) {
    return order(sort_key(x, a[2], case_sensitive), sort_key(y, a[2], case_sensitive)) < 0;
  });
  // The sorted list is turned round as a whole, so items with equal keys come out in the opposite
  // of their input order. Ignoring case, "b", "A", "a" sort to "A", "a", "b", and in reverse to
  // "b", "a", "A".
  if (flag(a[0])) std::reverse(items.begin(), items.end());
  return items;
}

TemplateValue f_unique(const TemplateValue& v, Arguments a) {
  TemplateValue::List out;
  TemplateValue::List keys;
  for (auto& item : items_of(v, "unique")) {
    TemplateValue key = sort_key(item, a[1], flag(a[0]));
    // The first item with a given key stays and later ones are skipped, so "a", "A", "b" give "a",
    // "b" unless case matters. Keys are searched one by one, so the work grows with the square of
    // the number of distinct items.
    if (std::any_of(keys.begin(), keys.end(),
                    [&](const auto& k) { return template_equal(k, key); }))
      continue;
    keys.push_back(std::move(key));
    out.push_back(std::move(item));
  }
  return out;
}

TemplateValue extreme(const TemplateValue& v, Arguments a, bool want_max, std::string_view name) {
  auto items = items_of(v, name);
  if (items.empty()) return TemplateValue();
  const bool case_sensitive = flag(a[0]);
  std::size_t best = 0;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const auto result = order(sort_key(items[i], a[1], case_sensitive),
                              sort_key(items[best], a[1], case_sensitive));
    // The comparison is strict, so among items with equal keys the earliest one wins, for min as
    // well as for max.
    if (want_max ? result > 0 : result < 0) best = i;
  }
  return items[best];
}

TemplateValue f_min(const TemplateValue& v, Arguments a) {
  return extreme(v, a, false, "min");
}
TemplateValue f_max(const TemplateValue& v, Arguments a) {
  return extreme(v, a, true, "max");
}

TemplateValue f_sum(const TemplateValue& v, Arguments a) {
  // The start value is also the result for an empty input, and it takes part in the first
  // addition.
  TemplateValue total = given(a[1]) ? a[1] : TemplateValue(std::int64_t{0});
  for (const auto& item : items_of(v, "sum"))
    total = arithmetic("+", total, attribute_path(item, a[0]));
  return total;
}

TemplateValue f_round(const TemplateValue& v, Arguments a) {
  if (!v.is_number()) fail("filter 'round' needs a number, got " + kind_of(v));
  // The limits keep the power of ten below within the range of a double, so the scale is neither
  // infinite nor zero when it is divided by later.
  const std::int64_t precision = std::clamp<std::int64_t>(integer_arg(a[0], 0, "round"), -300, 300);
  const std::string method = given(a[1]) ? text_of(a[1]) : "common";
  if (method != "common" && method != "ceil" && method != "floor")
    fail("filter 'round' needs the method common, ceil or floor");
  // An integer is returned as it is in the common mode, even for a negative precision: 1234
  // rounded to -2 stays 1234. With ceil or floor the result is a double.
  if (v.is_integer() && method == "common") return v;
  const double scale = std::pow(10.0, static_cast<double>(precision));
  const double x = double_of(v) * scale;
  // With the default floating-point rounding mode, nearbyint sends ties to the even neighbour, so
  // 2.5 gives 2.0 and 3.5 gives 4.0.
  const double rounded = method == "ceil"    ? std::ceil(x)
                         : method == "floor" ? std::floor(x)
                                             : std::nearbyint(x);
  const double out = rounded / scale;
  // Scaling can overflow, as with 1e200 at precision 300. The number is then returned unrounded
  // instead of as infinity or NaN.
  if (!std::isfinite(out)) return TemplateValue(double_of(v));
  return TemplateValue(out);
}

TemplateValue f_wordcount(const TemplateValue& v, Arguments) {
  const std::string text = text_of(v);
  std::int64_t words = 0;
  bool in_word = false;
  for (unsigned char c : text) {
    // Bytes from 0x80 up belong to multi-byte characters and count as part of a word, so an
    // accented letter does not split one. An apostrophe does: "it's" counts as two words.
    const bool word = c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                      (c >= 'A' && c <= 'Z') || c == '_';
    if (word && !in_word) ++words;
    in_word = word;
  }
  return TemplateValue(words);
}

TemplateValue f_center(const TemplateValue& v, Arguments a) {
  const std::string text = text_of(v);
  // The width is capped at 1048576 columns, which bounds the padding a template can ask for. A
  // width not above the text's length, negative ones included, returns the text as it is.
  const std::int64_t width = std::min<std::int64_t>(integer_arg(a[0], 80, "center"), 1 << 20);
  const auto length = static_cast<std::int64_t>(code_points(text).size());
  if (width <= length) return text;
  const std::int64_t pad = width - length;
  // Python's rule: the odd space goes left when the width is odd.
  const std::int64_t left = pad / 2 + (pad & width & 1);
  return std::string(static_cast<std::size_t>(left), ' ') + text +
         std::string(static_cast<std::size_t>(pad - left), ' ');
}

TemplateValue f_indent(const TemplateValue& v, Arguments a) {
  const std::string text = text_of(v);
  std::string prefix;
  // A text argument is the prefix itself. A number means that many spaces, held between 0 and
  // 65536, so a negative width indents by nothing.
  if (a[0].as_text())
    prefix = *a[0].as_text();
  else
    prefix.assign(static_cast<std::size_t>(
                      std::clamp<std::int64_t>(integer_arg(a[0], 4, "indent"), 0, 1 << 16)),
                  ' ');
  const bool first = flag(a[1]);
  const bool blank = flag(a[2]);
  std::string out;
  std::size_t start = 0;
  for (bool is_first = true;; is_first = false) {
    const std::size_t newline = text.find('\n', start);
    const std::string_view line = std::string_view(text).substr(
        start, newline == std::string::npos ? std::string::npos : newline - start);
    // The first line is left alone by default because the template usually has text before it on
    // that line. With a width of 2, "a", an empty line and "b" give the prefix to "b" alone.
    if ((!is_first || first) && (blank || !line.empty())) append_bounded(out, prefix);
    append_bounded(out, line);
    if (newline == std::string::npos) return out;
    append_bounded(out, "\n");
    start = newline + 1;
  }
}

TemplateValue f_truncate(const TemplateValue& v, Arguments a) {
  const std::string text = text_of(v);
  const auto points = code_points(text);
  const std::int64_t length = integer_arg(a[0], 255, "truncate");
  const std::string end = given(a[2]) ? text_of(a[2]) : "...";
  const std::int64_t leeway = integer_arg(a[3], 5, "truncate");
  // A text that runs over by no more than the leeway stays whole, so with the defaults up to 260
  // code points pass uncut.
  if (static_cast<std::int64_t>(points.size()) <= length + leeway) return text;
  // The ending counts toward the length. If it is longer than the length, nothing of the text is
  // kept and the ending is returned in full.
  const auto keep = static_cast<std::size_t>(
      std::max<std::int64_t>(0, length - static_cast<std::int64_t>(code_points(end).size())));
  std::string head;
  for (std::size_t i = 0; i < keep && i < points.size(); ++i) head += points[i];
  if (!flag(a[1])) {
    // Cuts back to the last space so that no word is split. "hello world" with length 9 and leeway
    // 0 keeps "hello " and ends as "hello..."; a head without a space is left as cut.
    const std::size_t space = head.rfind(' ');
    if (space != std::string::npos) head.resize(space);
  }
  return head + end;
}

TemplateValue f_dictsort(const TemplateValue& v, Arguments a) {
  const auto* map = v.as_map();
  if (!map) fail("filter 'dictsort' needs a map, got " + kind_of(v));
  const std::string by = given(a[1]) ? text_of(a[1]) : "key";
  if (by != "key" && by != "value") fail("filter 'dictsort' sorts by key or value");
  TemplateValue::List pairs;
  for (const auto& [key, item] : *map)
    pairs.emplace_back(TemplateValue::List{TemplateValue(key), item});
  // Selects which half of each pair is compared. Every pair was built above with exactly two
  // items, so the index is valid inside the comparison.
  const std::size_t index = by == "key" ? 0 : 1;
  const TemplateValue none_attribute;
  std::stable_sort(pairs.begin(), pairs.end(), [&](const TemplateValue& x, const TemplateValue& y) {
    return order(sort_key((*x.as_list())[index], none_attribute, flag(a[0])),
                 sort_key((*y.as_list())[index], none_attribute, flag(a[0]))) < 0;
  });
  if (flag(a[2])) std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

TemplateValue f_attr(const TemplateValue& v, Arguments a) {
  // The name is looked up in one piece, while attribute_path splits it at dots. A missing entry
  // gives undefined.
  const TemplateValue* found = v.find(text_of(a[0]));
  return found ? *found : TemplateValue();
}

TemplateValue f_map(const TemplateValue& v, Arguments a) {
  TemplateValue::List out;
  // Each text the filter makes is new: together they keep to the budget of one.
  std::size_t made = 0;
  for (const auto& item : items_of(v, "map")) {
    // Attribute mode takes priority if a filter name is given as well. The default replaces an
    // undefined result and no other, so an empty text that was found is kept.
    if (given(a[3])) {
      TemplateValue value = attribute_path(item, a[3]);
      out.push_back(value.is_undefined() && given(a[4]) ? a[4] : std::move(value));
      continue;
    }
    // This check sits inside the loop, so an empty input returns an empty list even when neither a
    // filter nor an attribute was named.
    if (!given(a[0])) fail("filter 'map' needs a filter name or attribute=");
    std::vector<TemplateValue> args;
    // Collecting stops at the first argument not given, so the second extra argument has no effect
    // without the first.
    for (std::size_t i = 1; i < 3 && given(a[i]); ++i) args.push_back(a[i]);
    TemplateValue mapped = apply_filter_by_name(text_of(a[0]), item, args);
    if (const auto* text = mapped.as_text()) {
      // Sizes add up across items, so two results of 10 MiB each fail together though either would
      // fit alone.
      made += text->size();
      ensure_fits(made);
    }
    out.push_back(std::move(mapped));
  }
  return out;
}

TemplateValue select_items(const TemplateValue& v, Arguments a, bool keep, bool by_attribute,
                           std::string_view name) {
  TemplateValue::List out;
  // The attribute variants have the attribute in slot 0, which moves the test and its argument up
  // by one. The parameter lists kSelect and kSelectAttr have to keep this order.
  const std::size_t test_at = by_attribute ? 1 : 0;
  for (const auto& item : items_of(v, name)) {
    const TemplateValue subject = by_attribute ? attribute_path(item, a[0]) : item;
    // Without a named test the subject's own truth decides.
    bool passed = template_truthy(subject);
    if (given(a[test_at])) {
      std::vector<TemplateValue> args;
      if (given(a[test_at + 1])) args.push_back(a[test_at + 1]);
      passed = apply_test_by_name(text_of(a[test_at]), subject, args);
    }
    // The test looks at the subject but the whole item is kept, so selecting by an attribute
    // returns the items and not the attribute values.
    if (passed == keep) out.push_back(item);
  }
  return out;
}

TemplateValue f_select(const TemplateValue& v, Arguments a) {
  return select_items(v, a, true, false, "select");
}
TemplateValue f_reject(const TemplateValue& v, Arguments a) {
  return select_items(v, a, false, false, "reject");
}
TemplateValue f_selectattr(const TemplateValue& v, Arguments a) {
  return select_items(v, a, true, true, "selectattr");
}
TemplateValue f_rejectattr(const TemplateValue& v, Arguments a) {
  return select_items(v, a, false, true, "rejectattr");
}

TemplateValue f_batch(const TemplateValue& v, Arguments a) {
  const std::int64_t size = integer_arg(a[0], 1, "batch");
  if (size < 1) fail("filter 'batch' needs a size of at least 1");
  TemplateValue::List out;
  TemplateValue::List current;
  for (auto& item : items_of(v, "batch")) {
    current.push_back(std::move(item));
    // A full batch is moved out and `current` is left empty for the next one. Five items in
    // batches of 2 with a fill of 0 give [1, 2], [3, 4] and [5, 0].
    if (static_cast<std::int64_t>(current.size()) == size)
      out.emplace_back(std::exchange(current, {}));
  }
  if (!current.empty()) {
    if (given(a[1])) {
      // The padding copies its value into every slot; a slot counts as its
      // text, and as one byte at least.
      const auto missing = static_cast<std::size_t>(size) - current.size();
      const auto* fill = a[1].as_text();
      const std::size_t slot = fill ? std::max<std::size_t>(fill->size(), 1) : 1;
      // Dividing the limit avoids a product that could overflow for a huge batch size. With a fill
      // text of 1024 bytes, up to 16384 slots may be padded.
      if (missing > kTextLimit / slot) text_too_large();
      while (static_cast<std::int64_t>(current.size()) < size) current.push_back(a[1]);
    }
    out.emplace_back(std::move(current));
  }
  return out;
}

// The position of a name in these lists is the index under which the filter reads that argument.
// Changing the order, or inserting a name before another, means changing the a[...] indexes in the
// filter too.
constexpr std::array<std::string_view, 0> kNone{};
constexpr std::array<std::string_view, 2> kDefault{"default_value", "boolean"};
constexpr std::array<std::string_view, 1> kChars{"chars"};
constexpr std::array<std::string_view, 3> kReplace{"old", "new", "count"};
constexpr std::array<std::string_view, 2> kJoin{"d", "attribute"};
constexpr std::array<std::string_view, 2> kInt{"default", "base"};
constexpr std::array<std::string_view, 1> kFloat{"default"};
constexpr std::array<std::string_view, 3> kSort{"reverse", "case_sensitive", "attribute"};
constexpr std::array<std::string_view, 2> kCaseAttribute{"case_sensitive", "attribute"};
constexpr std::array<std::string_view, 2> kSum{"attribute", "start"};
constexpr std::array<std::string_view, 2> kRound{"precision", "method"};
constexpr std::array<std::string_view, 1> kWidth{"width"};
constexpr std::array<std::string_view, 3> kIndent{"width", "first", "blank"};
constexpr std::array<std::string_view, 4> kTruncate{"length", "killwords", "end", "leeway"};
constexpr std::array<std::string_view, 3> kDictsort{"case_sensitive", "by", "reverse"};
constexpr std::array<std::string_view, 1> kName{"name"};
constexpr std::array<std::string_view, 5> kMap{"filter", "arg", "arg2", "attribute", "default"};
constexpr std::array<std::string_view, 2> kSelect{"test", "arg"};
constexpr std::array<std::string_view, 3> kSelectAttr{"attribute", "test", "arg"};
constexpr std::array<std::string_view, 2> kBatch{"linecount", "fill_with"};

// A row holds the name, the parameter names, how many of them are required, the function and,
// where set, leave to receive an undefined value. Aliases are separate rows with the same
// function.
const FilterSpec kFilters[] = {
    {"abs", kNone, 0, f_abs},
    {"attr", kName, 1, f_attr},
    {"batch", kBatch, 1, f_batch},
    {"capitalize", kNone, 0, f_capitalize},
    {"center", kWidth, 0, f_center},
    {"count", kNone, 0, f_length},
    {"d", kDefault, 0, f_default, true},
    {"default", kDefault, 0, f_default, true},
    {"dictsort", kDictsort, 0, f_dictsort},
    {"e", kNone, 0, f_escape},
    {"escape", kNone, 0, f_escape},
    {"first", kNone, 0, f_first},
    {"float", kFloat, 0, f_float},
    {"forceescape", kNone, 0, f_escape},
    {"indent", kIndent, 0, f_indent},
    {"int", kInt, 0, f_int},
    {"items", kNone, 0, f_items},
    {"join", kJoin, 0, f_join},
    {"last", kNone, 0, f_last},
    {"length", kNone, 0, f_length},
    {"list", kNone, 0, f_list},
    {"lower", kNone, 0, f_lower},
    {"map", kMap, 0, f_map},
    {"max", kCaseAttribute, 0, f_max},
    {"min", kCaseAttribute, 0, f_min},
    {"reject", kSelect, 0, f_reject},
    {"rejectattr", kSelectAttr, 1, f_rejectattr},
    {"replace", kReplace, 2, f_replace},
    {"reverse", kNone, 0, f_reverse},
    {"round", kRound, 0, f_round},
    {"safe", kNone, 0, f_safe},
    {"select", kSelect, 0, f_select},
    {"selectattr", kSelectAttr, 1, f_selectattr},
    {"sort", kSort, 0, f_sort},
    {"string", kNone, 0, f_string},
    {"sum", kSum, 0, f_sum},
    {"title", kNone, 0, f_title},
    {"tojson", kNone, 0, f_tojson},
    {"trim", kChars, 0, f_trim},
    {"truncate", kTruncate, 0, f_truncate},
    {"unique", kCaseAttribute, 0, f_unique},
    {"upper", kNone, 0, f_upper},
    {"urlencode", kNone, 0, f_urlencode},
    {"wordcount", kNone, 0, f_wordcount},
};

}  // namespace

// Returns a pointer into the static table, which stays valid while the program runs, or null for
// an unknown name. Names are compared exactly and in table order.
const FilterSpec* find_filter(std::string_view name) {
  for (const auto& spec : kFilters)
    if (spec.name == name) return &spec;
  return nullptr;
}

// Lets the map filter run another filter whose name is known only while rendering. It therefore
// checks the name, the argument count and an undefined subject here, before the function is
// called.
TemplateValue apply_filter_by_name(std::string_view name, const TemplateValue& subject,
                                   std::span<const TemplateValue> args) {
  const FilterSpec* spec = find_filter(name);
  if (!spec) fail("unknown filter");
  if (args.size() < spec->required || args.size() > spec->params.size())
    fail("wrong number of arguments for filter '" + std::string(spec->name) + "'");
  if (subject.is_undefined() && !spec->takes_undefined)
    fail("filter '" + std::string(spec->name) + "' on an undefined value");
  std::vector<TemplateValue> slots(args.begin(), args.end());
  // Fills the slots up to the full parameter count with undefined values, which given() reads as
  // arguments left out. The filters index their slots without a size check and depend on this.
  slots.resize(spec->params.size());
  return spec->fn(subject, slots);
}

}  // namespace kavo::util::template_impl
