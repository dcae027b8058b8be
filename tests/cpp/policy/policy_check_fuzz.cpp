// libFuzzer target over the shell policy. It must stay total (no crash, no
// hang), and two properties must hold for any input:
//  - a command the policy allows is complete: a denied command appended after a
//    separator is seen and denied (after a here-document the separator lands
//    on its closing line, which then closes nothing: bash runs nothing more,
//    and the policy asks instead);
//  - a value inserted as one shell word (as declarative shell tools insert
//    arguments) stays one word: the characters the shell treats specially do
//    nothing inside it, so it never needs approval where the same value with
//    those characters blanked out is allowed. What the words say is judged
//    alike either way («sh -c x», «/dev/stdin» ask inside a word too).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "policy/policy_engine.hpp"
#include "util/text/shell_quote.hpp"
#include "util/text/utf8.hpp"

namespace {

const kavo::policy::PolicyEngine& engine() {
  static const kavo::policy::PolicyEngine policy(kavo::config::PolicyConfig{
      .enabled = true, .allow = {"*"}, .deny = {"rm -rf *"}, .require_approval = {}});
  return policy;
}

// The value with every character the shell reads specially somewhere (quotes,
// escapes, expansions, operators, globs, comments) turned into a blank.
std::string blank_specials(std::string_view value) {
  constexpr std::string_view kSpecial = "'\"\\$`;&|()<>{}[]*?!#~=";
  std::string plain(value);
  for (char& c : plain) {
    if (kSpecial.find(c) != std::string_view::npos) c = ' ';
  }
  return plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = kavo::policy::PolicyDecision::Kind;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (kavo::policy::policy_check(engine(), text).kind == Kind::Allow) {
    const Kind appended = kavo::policy::policy_check(engine(), text + " ; rm -rf /").kind;
    const bool here_document = text.find("<<") != std::string::npos;
    if (appended == Kind::Allow || (appended != Kind::Deny && !here_document)) __builtin_trap();
  }
  if (kavo::util::is_valid_utf8(text) && text.find('\n') == std::string::npos &&
      text.find('\0') == std::string::npos) {
    const auto word = "echo " + kavo::util::shell_single_quote(text);
    const auto plain = "echo " + kavo::util::shell_single_quote(blank_specials(text));
    if (kavo::policy::policy_check(engine(), word).kind == Kind::RequireApproval &&
        kavo::policy::policy_check(engine(), plain).kind == Kind::Allow) {
      __builtin_trap();
    }
  }
  return 0;
}
