// The tests of "is" expressions.
#include <array>
#include <string>

#include "util/template/template_functions.hpp"
#include "util/template/template_number.hpp"
#include "util/template/template_operators.hpp"

namespace kavo::util::template_impl {
namespace {

using Kind = TemplateValue::Kind;

bool t_defined(const TemplateValue& v, Arguments) {
  return !v.is_undefined();
}
bool t_undefined(const TemplateValue& v, Arguments) {
  return v.is_undefined();
}
bool t_none(const TemplateValue& v, Arguments) {
  return v.is_none();
}
bool t_boolean(const TemplateValue& v, Arguments) {
  return v.kind() == Kind::boolean;
}
// True for the boolean true alone, not for truthy values: as_bool gives null for other kinds, so 1
// and "yes" are neither "true" nor "false".
bool t_true(const TemplateValue& v, Arguments) {
  return v.as_bool() && *v.as_bool();
}
bool t_false(const TemplateValue& v, Arguments) {
  return v.as_bool() && !*v.as_bool();
}
bool t_string(const TemplateValue& v, Arguments) {
  return v.kind() == Kind::text;
}
bool t_number(const TemplateValue& v, Arguments) {
  return v.is_number();
}
bool t_integer(const TemplateValue& v, Arguments) {
  return v.is_integer();
}
bool t_float(const TemplateValue& v, Arguments) {
  return v.kind() == Kind::float64;
}
bool t_mapping(const TemplateValue& v, Arguments) {
  return v.kind() == Kind::map;
}
// Text and maps count as sequences alongside lists, so a check meant to single out lists must rule
// out "string" and "mapping" first.
bool t_sequence(const TemplateValue& v, Arguments) {
  return v.kind() == Kind::text || v.kind() == Kind::list || v.kind() == Kind::map;
}
// Undefined passes here although it fails "sequence".
bool t_iterable(const TemplateValue& v, Arguments a) {
  return t_sequence(v, a) || v.is_undefined();
}

// The function ends without a return after fail, so it relies on fail not coming back.
std::string text_arg(const TemplateValue& v, std::string_view test) {
  if (const auto* text = v.as_text()) return *text;
  fail("test '" + std::string(test) + "' needs text, got " +
       std::string(template_kind_name(v.kind())));
}

// Needs at least one ASCII lower-case letter and no ASCII upper-case one: "abc1" passes, "aBc"
// fails, and "123" and "" fail because nothing set cased. Bytes outside ASCII are ignored, so a
// text made up of them fails too.
bool t_lower(const TemplateValue& v, Arguments) {
  const std::string text = text_arg(v, "lower");
  bool cased = false;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
    if (c >= 'a' && c <= 'z') cased = true;
  }
  return cased;
}

bool t_upper(const TemplateValue& v, Arguments) {
  const std::string text = text_arg(v, "upper");
  bool cased = false;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') return false;
    if (c >= 'A' && c <= 'Z') cased = true;
  }
  return cased;
}

// The kind check has to come before wide_of, which answers 0 for anything that is no integer;
// without it a text or a list would count as even. Floats are refused as well, even whole ones
// such as 2.0.
Wide integer_subject(const TemplateValue& v, std::string_view test) {
  if (!v.is_integer())
    fail("test '" + std::string(test) + "' needs an integer, got " +
         std::string(template_kind_name(v.kind())));
  return wide_of(v);
}

bool t_even(const TemplateValue& v, Arguments) {
  return integer_subject(v, "even") % 2 == 0;
}
bool t_odd(const TemplateValue& v, Arguments) {
  // Compared with 0 and not with 1 because the remainder keeps the sign of the dividend: -3 % 2 is
  // -1.
  return integer_subject(v, "odd") % 2 != 0;
}
// The divisor is checked before the subject, so a zero divisor is what gets reported even when the
// subject is no integer either.
bool t_divisibleby(const TemplateValue& v, Arguments a) {
  const Wide divisor = integer_subject(a[0], "divisibleby");
  // An integer remainder by zero is undefined behaviour, so it has to be stopped before the %
  // below.
  if (divisor == 0) fail("division by zero");
  return integer_subject(v, "divisibleby") % divisor == 0;
}

// Like the comparison tests after it, this hands compare the operator's spelling with the subject
// on the left: subject 2 and argument 3 under "lt" ask whether 2 < 3.
bool t_eq(const TemplateValue& v, Arguments a) {
  return compare("==", v, a[0]);
}
bool t_ne(const TemplateValue& v, Arguments a) {
  return compare("!=", v, a[0]);
}
bool t_lt(const TemplateValue& v, Arguments a) {
  return compare("<", v, a[0]);
}
bool t_le(const TemplateValue& v, Arguments a) {
  return compare("<=", v, a[0]);
}
bool t_gt(const TemplateValue& v, Arguments a) {
  return compare(">", v, a[0]);
}
bool t_ge(const TemplateValue& v, Arguments a) {
  return compare(">=", v, a[0]);
}
bool t_in(const TemplateValue& v, Arguments a) {
  return compare("in", v, a[0]);
}
// Stricter than "eq" because the stored kinds must match: 1 and 1.0 are equal but not the same. It
// still compares contents and not addresses, so two lists built separately from the same items
// pass.
bool t_sameas(const TemplateValue& v, Arguments a) {
  return v.kind() == a[0].kind() && template_equal(v, a[0]);
}
// No value kind carries a mark for escaped text, so the answer is the same for every subject.
bool t_escaped(const TemplateValue&, Arguments) {
  return false;
}
bool t_callable(const TemplateValue&, Arguments) {
  return false;
}
// A subject that is not text gives false instead of an error, as the null check stops the lookup.
bool t_filter(const TemplateValue& v, Arguments) {
  return v.as_text() && find_filter(*v.as_text());
}
bool t_test(const TemplateValue& v, Arguments) {
  return v.as_text() && find_test(*v.as_text());
}

// The parameter names that the rows of kTests refer to. The length of a list is also the largest
// number of arguments apply_test_by_name accepts.
constexpr std::array<std::string_view, 0> kNone{};
constexpr std::array<std::string_view, 1> kOther{"other"};
constexpr std::array<std::string_view, 1> kNum{"num"};
constexpr std::array<std::string_view, 1> kSeq{"seq"};

// Each row holds the name, the parameter names, the number of required arguments and the function.
// Several names may share one function, as "==", "eq" and "equalto" do. The functions index a[0]
// unchecked, so a row for one that reads an argument must require it.
const TestSpec kTests[] = {
    {"!=", kOther, 1, t_ne},
    {"<", kOther, 1, t_lt},
    {"<=", kOther, 1, t_le},
    {"==", kOther, 1, t_eq},
    {">", kOther, 1, t_gt},
    {">=", kOther, 1, t_ge},
    {"boolean", kNone, 0, t_boolean},
    {"callable", kNone, 0, t_callable},
    {"defined", kNone, 0, t_defined},
    {"divisibleby", kNum, 1, t_divisibleby},
    {"eq", kOther, 1, t_eq},
    {"equalto", kOther, 1, t_eq},
    {"escaped", kNone, 0, t_escaped},
    {"even", kNone, 0, t_even},
    {"false", kNone, 0, t_false},
    {"filter", kNone, 0, t_filter},
    {"float", kNone, 0, t_float},
    {"ge", kOther, 1, t_ge},
    {"greaterthan", kOther, 1, t_gt},
    {"gt", kOther, 1, t_gt},
    {"in", kSeq, 1, t_in},
    {"integer", kNone, 0, t_integer},
    {"iterable", kNone, 0, t_iterable},
    {"le", kOther, 1, t_le},
    {"lessthan", kOther, 1, t_lt},
    {"lower", kNone, 0, t_lower},
    {"lt", kOther, 1, t_lt},
    {"mapping", kNone, 0, t_mapping},
    {"ne", kOther, 1, t_ne},
    {"none", kNone, 0, t_none},
    {"number", kNone, 0, t_number},
    {"odd", kNone, 0, t_odd},
    {"sameas", kOther, 1, t_sameas},
    {"sequence", kNone, 0, t_sequence},
    {"string", kNone, 0, t_string},
    {"test", kNone, 0, t_test},
    {"true", kNone, 0, t_true},
    {"undefined", kNone, 0, t_undefined},
    {"upper", kNone, 0, t_upper},
};

}  // namespace

// A linear scan for the exact name. The pointer refers to the static table, so it stays valid and
// the caller must not free it; an unknown name gives null.
const TestSpec* find_test(std::string_view name) {
  for (const auto& spec : kTests)
    if (spec.name == name) return &spec;
  return nullptr;
}

bool apply_test_by_name(std::string_view name, const TemplateValue& subject,
                        std::span<const TemplateValue> args) {
  const TestSpec* spec = find_test(name);
  if (!spec) fail("unknown test");
  // This count check is what makes a[0] safe to read in the test functions. The subject is not
  // counted among the arguments.
  if (args.size() < spec->required || args.size() > spec->params.size())
    fail("wrong number of arguments for test '" + std::string(spec->name) + "'");
  // The arguments are copied so that the list can be padded: resize fills parameters left out with
  // undefined values. A function therefore sees one slot per parameter, however many arguments
  // were passed.
  std::vector<TemplateValue> slots(args.begin(), args.end());
  slots.resize(spec->params.size());
  return spec->fn(subject, slots);
}

}  // namespace kavo::util::template_impl
