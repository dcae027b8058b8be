/*
 * Fills the policy, contract and runtime records from YAML nodes. Each reader resets its output,
 * then hands read_record a field table and a callback; the callback gets a field's index in that
 * table and the value node, and stores the value in the matching member. Readers of records that
 * hold other records pass the value node on to the nested reader with the same YamlRecordReader.
 * Statuses go back to the caller unchanged.
 */
#include "config/settings_reader.hpp"

namespace kavo::config {

using util::YamlField;
using util::YamlNodeId;
using util::YamlRecordReader;
using util::YamlStatus;

YamlStatus read_policy_config(YamlRecordReader& r, YamlNodeId node, PolicyConfig& out) {
  // The position in this table is the number the switch below tests: 0 is `enabled`, 3 is
  // `require_approval`. Reordering the names without the cases would put values into the wrong
  // members.
  static constexpr YamlField kFields[] = {{"enabled"}, {"allow"}, {"deny"}, {"require_approval"}};
  // Starting from a fresh record lets keys that the YAML leaves out keep their defaults, and stops
  // an earlier read from showing through.
  out = PolicyConfig{};
  return r.read_record(node, "struct PolicyConfig", kFields,
                       [&](std::size_t field, YamlNodeId value) -> YamlStatus {
                         switch (field) {
                           case 0:
                             return r.read_bool(value, out.enabled);
                           case 1:
                             return r.read_text_list(value, out.allow);
                           case 2:
                             return r.read_text_list(value, out.deny);
                           // Stands for index 3 and also gives the lambda a return on each path. A
                           // fifth table entry without its own case would end up here and
                           // overwrite `require_approval`.
                           default:
                             return r.read_text_list(value, out.require_approval);
                         }
                       });
}

YamlStatus read_file_write_contract(YamlRecordReader& r, YamlNodeId node, FileWriteContract& out) {
  static constexpr YamlField kFields[] = {{"allowed_dirs"}, {"deny_patterns"}};
  out = FileWriteContract{};
  return r.read_record(node, "struct FileWriteContract", kFields,
                       [&](std::size_t field, YamlNodeId value) -> YamlStatus {
                         // With two fields, whatever is not index 0 goes to `deny_patterns`; a
                         // third table entry needs a test of its own.
                         if (field == 0) return r.read_text_list(value, out.allowed_dirs);
                         return r.read_text_list(value, out.deny_patterns);
                       });
}

YamlStatus read_rate_limit_config(YamlRecordReader& r, YamlNodeId node, RateLimitConfig& out) {
  static constexpr YamlField kFields[] = {{"shell_commands_per_minute"},
                                          {"web_requests_per_minute"}};
  out = RateLimitConfig{};
  return r.read_record(node, "struct RateLimitConfig", kFields,
                       [&](std::size_t field, YamlNodeId value) -> YamlStatus {
                         // Both limits are read as unsigned 32-bit numbers, so the reader method
                         // has to change along with the member if one is widened.
                         if (field == 0) return r.read_u32(value, out.shell_commands_per_minute);
                         return r.read_u32(value, out.web_requests_per_minute);
                       });
}

YamlStatus read_contracts_config(YamlRecordReader& r, YamlNodeId node, ContractsConfig& out) {
  static constexpr YamlField kFields[] = {{"file_write"}, {"rate_limit"}};
  out = ContractsConfig{};
  return r.read_record(node, "struct ContractsConfig", kFields,
                       [&](std::size_t field, YamlNodeId value) -> YamlStatus {
                         // The value is a whole record, so its own reader takes over. It resets
                         // `out.file_write` once more before filling it, which does no harm
                         // because `out` was reset just above.
                         if (field == 0) return read_file_write_contract(r, value, out.file_write);
                         return read_rate_limit_config(r, value, out.rate_limit);
                       });
}

YamlStatus read_shell_config(YamlRecordReader& r, YamlNodeId node, ShellConfig& out) {
  static constexpr YamlField kFields[] = {
      {"idle_timeout_seconds"}, {"max_sessions"}, {"shell_path"}, {"interactive"}};
  out = ShellConfig{};
  return r.read_record(node, "struct ShellConfig", kFields,
                       [&](std::size_t field, YamlNodeId value) -> YamlStatus {
                         // Each case picks the reader method for its member's type: a 64-bit
                         // count, a size, text and a flag. The index follows the order of kFields,
                         // so `shell_path` is 2.
                         switch (field) {
                           case 0:
                             return r.read_u64(value, out.idle_timeout_seconds);
                           case 1:
                             return r.read_size(value, out.max_sessions);
                           case 2:
                             return r.read_text(value, out.shell_path);
                           default:
                             return r.read_bool(value, out.interactive);
                         }
                       });
}

YamlStatus read_context_window_config(YamlRecordReader& r, YamlNodeId node,
                                      ContextWindowConfig& out) {
  // The first four entries match cases 0 to 3, and `forget_after_turns`, at index 4, falls to the
  // default case.
  static constexpr YamlField kFields[] = {{"observation_window"},
                                          {"soft_cap_chars"},
                                          {"hard_cap_chars"},
                                          {"min_tail_turns"},
                                          {"forget_after_turns"}};
  out = ContextWindowConfig{};
  return r.read_record(node, "struct ContextWindowConfig", kFields,
                       [&](std::size_t field, YamlNodeId value) -> YamlStatus {
                         switch (field) {
                           case 0:
                             return r.read_size(value, out.observation_window);
                           case 1:
                             return r.read_size(value, out.soft_cap_chars);
                           case 2:
                             return r.read_size(value, out.hard_cap_chars);
                           case 3:
                             return r.read_size(value, out.min_tail_turns);
                           default:
                             // Unlike the four sizes above, this member may be absent.
                             // read_optional handles that part and is given the lambda for reading
                             // a value that is there, so the number itself is read by the same
                             // read_size as the others.
                             return r.read_optional(
                                 value, out.forget_after_turns,
                                 [&](YamlNodeId n, std::size_t& v) { return r.read_size(n, v); });
                         }
                       });
}

YamlStatus read_runtime_config(YamlRecordReader& r, YamlNodeId node, RuntimeConfig& out) {
  static constexpr YamlField kFields[] = {{"shell"}, {"context"}};
  out = RuntimeConfig{};
  return r.read_record(node, "struct RuntimeConfig", kFields,
                       [&](std::size_t field, YamlNodeId value) -> YamlStatus {
                         // Reads either half in full through its own reader; a failure inside
                         // comes back as the status of this callback.
                         if (field == 0) return read_shell_config(r, value, out.shell);
                         return read_context_window_config(r, value, out.context);
                       });
}

}  // namespace kavo::config
