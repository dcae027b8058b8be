/*
 * Turns parsed argument values into the variant that holds the chosen command's record. The index
 * path selects a function from a table built at compile time, one entry per variant alternative;
 * that function creates the record and passes a `Binder` to its `fields` list, which looks up each
 * value by name. Listing the field names takes the same route with a visitor that collects instead
 * of assigning. The index is the only link between command tree and variants, so both must keep
 * the same order.
 */
#include "cli/record_binding.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

namespace kavo::cli {
namespace {

// Assigns each field from the value of the argument with the same name.
class Binder {
 public:
  Binder(const CommandSpec& command, const ArgValues& values)
      : command_(command), values_(values) {}

  // The field's type selects the overload. A value of another alternative, the absent one
  // included, leaves the field alone, so the record's own default stands.
  void operator()(std::string_view field, bool& out) const {
    if (const auto* v = std::get_if<bool>(&value(field))) out = *v;
  }
  void operator()(std::string_view field, std::string& out) const {
    if (const auto* v = std::get_if<std::string>(&value(field))) out = *v;
  }
  // An empty text still counts as given: the optional then holds an empty string.
  void operator()(std::string_view field, std::optional<std::string>& out) const {
    if (const auto* v = std::get_if<std::string>(&value(field))) out = *v;
  }
  // Paths arrive as text, so the path is built in place from the string.
  void operator()(std::string_view field, std::optional<std::filesystem::path>& out) const {
    if (const auto* v = std::get_if<std::string>(&value(field))) out.emplace(*v);
  }
  void operator()(std::string_view field, std::uint64_t& out) const {
    if (const auto* v = std::get_if<std::uint64_t>(&value(field))) out = *v;
  }
  void operator()(std::string_view field, std::vector<std::string>& out) const {
    if (const auto* v = std::get_if<std::vector<std::string>>(&value(field))) out = *v;
  }

 private:
  // The position found in `args` is used directly in `values_`, so the two must have the same
  // length and order.
  const Value& value(std::string_view field) const {
    for (std::size_t i = 0; i < command_.args.size(); ++i) {
      if (command_.args[i].field == field) return values_[i];
    }
    // A record field the tree does not know is a programming error that the
    // record/tree consistency test catches.
    std::abort();
  }

  // Held by reference: both must outlive the binder, which `bind` creates only for the length of
  // one `fields` call.
  const CommandSpec& command_;
  const ArgValues& values_;
};

template <typename Record>
Record bind(const CommandSpec& command, const ArgValues& values) {
  Record record;
  Record::fields(record, Binder(command, values));
  return record;
}

template <typename Record>
std::vector<std::string_view> names() {
  std::vector<std::string_view> out;
  Record record;
  // `fields` needs a record to refer to, so a default one is made; its values are ignored, and
  // `auto&` accepts a field of any type.
  Record::fields(record, [&](std::string_view field, auto&) { out.push_back(field); });
  return out;
}

template <typename Variant>
Variant bind_alternative(std::size_t index, const CommandSpec& command, const ArgValues& values) {
  using Maker = Variant (*)(const CommandSpec&, const ArgValues&);
  // Expanding the pack gives one captureless lambda per alternative, each convertible to a plain
  // function pointer. Entry 3 thus binds the record type at position 3, which turns a runtime
  // index into a type. An index past the end makes `at` throw.
  static constexpr auto makers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Maker, sizeof...(I)>{[](const CommandSpec& c, const ArgValues& v) -> Variant {
      return bind<std::variant_alternative_t<I, Variant>>(c, v);
    }...};
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  return makers.at(index)(command, values);
}

template <typename Variant>
std::vector<std::string_view> names_of_alternative(std::size_t index) {
  using Lister = std::vector<std::string_view> (*)();
  static constexpr auto listers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Lister, sizeof...(I)>{&names<std::variant_alternative_t<I, Variant>>...};
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  return listers.at(index)();
}

// The position of `Mcp` within `Commands`. Moving the alternatives breaks the build at the
// assertion, rather than sending `mcp` to the wrong record.
constexpr std::size_t kMcpIndex = 10;
static_assert(std::is_same_v<std::variant_alternative_t<kMcpIndex, Commands>, Mcp>);

}  // namespace

Commands bind_command(std::span<const std::size_t> path, const CommandSpec& command,
                      const ArgValues& values) {
  // `path` must not be empty and needs a second entry for `mcp`; neither is checked. {10, 2} binds
  // alternative 2 of `McpCommands` and wraps it in `Mcp`, while {3} binds alternative 3 of
  // `Commands`.
  if (path.front() == kMcpIndex) {
    return Mcp{bind_alternative<McpCommands>(path[1], command, values)};
  }
  return bind_alternative<Commands>(path.front(), command, values);
}

std::vector<std::string_view> record_field_names(std::span<const std::size_t> path) {
  if (path.front() == kMcpIndex) return names_of_alternative<McpCommands>(path[1]);
  return names_of_alternative<Commands>(path.front());
}

}  // namespace kavo::cli
