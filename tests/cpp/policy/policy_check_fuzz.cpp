// libFuzzer target over the shell policy. It must stay total (no crash, no
// hang), and two properties must hold for any input:
//  - a command the policy allows is complete: a denied command appended after a
//    separator is seen and denied;
//  - a value inserted as one shell word (as declarative shell tools insert
//    arguments) never needs approval for what it holds: it stays one word.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = kavo::policy::PolicyDecision::Kind;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (kavo::policy::policy_check(engine(), text).kind == Kind::Allow &&
      kavo::policy::policy_check(engine(), text + " ; rm -rf /").kind != Kind::Deny) {
    __builtin_trap();
  }
  if (kavo::util::is_valid_utf8(text) && text.find('\n') == std::string::npos &&
      text.find('\0') == std::string::npos) {
    const auto word = "echo " + kavo::util::shell_single_quote(text);
    if (kavo::policy::policy_check(engine(), word).kind == Kind::RequireApproval) __builtin_trap();
  }
  return 0;
}
