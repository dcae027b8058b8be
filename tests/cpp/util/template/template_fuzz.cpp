// libFuzzer target over template texts: compiling must stay total (no crash,
// no unbounded recursion), and a template that compiles must render against a
// small context of every kind of value, or fail with an error. Inputs are kept
// short so that a loop over a huge range cannot stall a run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/template/template_env.hpp"
#include "util/template/template_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;
  using kavo::util::TemplateValue;
  static const TemplateValue context = TemplateValue::Map{
      {"s", "text with \xc3\xa9 and {{ braces }}"},
      {"n", std::int64_t{-9223372036854775807}},
      {"u", std::uint64_t{18446744073709551615u}},
      {"f", 2.5},
      {"b", true},
      {"z", TemplateValue::none()},
      {"l", TemplateValue::List{1, "two", TemplateValue::List{}}},
      {"m", TemplateValue::Map{{"k", "v"}, {"", 0}}},
  };
  kavo::util::TemplateEnv env;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!env.add("t", text)) return 0;
  (void)env.render("t", context);
  return 0;
}
