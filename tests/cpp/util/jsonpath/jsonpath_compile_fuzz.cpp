// libFuzzer target over JSONPath texts: compiling must stay total (no crash,
// no unbounded recursion), and a query that compiles must run on a small
// document of every kind without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/jsonpath/jsonpath.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto compiled = kavo::util::JsonPath::compile(text);
  if (!compiled) return 0;
  static const nlohmann::json document = nlohmann::json::parse(
      R"({"a": [1, -2, 2.5, "x", "\u00e9", true, null, [], {}], "b": {"c": {"d": "e"}},
          "n": 18446744073709551615, "m": -9223372036854775808})");
  (void)compiled->evaluate(document);
  (void)compiled->first(document);
  return 0;
}
