/*
 * Maps one event to the label, icon, tone, depth, summary and detail shown for it. describe_event
 * visits the payload with a Describer, whose overloads call set for the first four and then write
 * the two texts straight into the caller's EventDisplay. Payload strings to be shown pass through
 * text or line first, so in TerminalSafe mode they are escaped before cut measures them and cat
 * joins them. The tone stays a plain number until a caller asks tone_colour for its escape
 * sequence. std::visit must be able to call the visitor for each alternative, so a new payload
 * type needs an overload here before the program compiles.
 */
#include "cli/event_display.hpp"

#include <concepts>
#include <variant>

#include "util/text/cut.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::cli {
namespace {

using namespace events;

// EventDisplay keeps its icon as a view, so the glyphs must live as long as the program; constants
// over string literals do.
constexpr std::string_view kYes = "\u2713";  // ✓
constexpr std::string_view kNo = "\u2717";   // ✗

std::string_view flag(bool value) {
  return value ? "true" : "false";
}

void append_piece(std::string& out, std::string_view text) {
  out.append(text);
}
void append_piece(std::string& out, const std::string& text) {
  out.append(text);
}
void append_piece(std::string& out, const char* text) {
  out.append(text);
}
// bool and char are shut out because std::to_string would print them as numbers, true as "1" and
// 'a' as "97". A bool handed to cat therefore fails to compile and has to go through flag.
template <std::integral N>
  requires(!std::same_as<N, bool> && !std::same_as<N, char>)
void append_piece(std::string& out, N number) {
  out.append(std::to_string(number));
}

// The comma fold appends the pieces strictly from left to right: cat("iter=", 3, " msgs=", 12)
// gives "iter=3 msgs=12".
template <typename... Pieces>
std::string cat(const Pieces&... pieces) {
  std::string out;
  (append_piece(out, pieces), ...);
  return out;
}

// Fills one display from one payload. Every text taken from the payload goes
// through `text` (or `line` inside a label) before it is cut or joined.
class Describer {
 public:
  Describer(PayloadTexts texts, EventDisplay& out) : texts_(texts), out_(out) {}

  void operator()(const UserMessageReceived& p) {
    // The message is escaped once and kept, since both the cut summary and the full detail need
    // it.
    const std::string message = text(message_text(p.content));
    set("User", "@", 4, 0);
    out_.summary = cat(text(p.connector), ": ", cut(message, 80));
    out_.detail = cat("connector: ", text(p.connector), "\n", message);
  }
  void operator()(const ScheduledTaskTriggered& p) {
    set("Scheduled", "*", 4, 0);
    // The limit of 60 bytes covers the task alone. The entry id is added in full, so the summary
    // as a whole can be longer.
    out_.summary = cat(text(p.entry_id), ": ", cut(text(p.task), 60));
    out_.detail = cat("entry: ", text(p.entry_id), "\ntask: ", text(p.task));
  }
  void operator()(const AgentProcessingStarted& p) {
    set("Processing", "\u25B8", 0, 1);
    out_.summary = cat("conversation=", text(p.conversation_id));
    out_.detail = cat("conversation: ", text(p.conversation_id));
  }
  void operator()(const AgentProcessingCompleted& p) {
    set("Completed", p.success ? kYes : kNo, p.success ? 1 : 2, 1);
    // The empty piece lets one call serve both outcomes: "conversation=c1" on success, "FAIL
    // conversation=c1" otherwise.
    out_.summary = cat(p.success ? "" : "FAIL ", "conversation=", text(p.conversation_id));
    out_.detail = cat("conversation: ", text(p.conversation_id), "\nsuccess: ", flag(p.success));
  }
  void operator()(const LlmCallStarted& p) {
    set("LLM call", "\u00B7", 0, 2);
    // Integer division rounds down: 5000 characters show as "~4k" and anything under 1024 as
    // "~0k". The exact count remains in the detail.
    const std::uint64_t kilo = p.approx_context_chars / 1024;
    out_.summary = cat("iter=", p.iteration, " msgs=", p.message_count, " ~", kilo, "k");
    out_.detail = cat("iteration: ", p.iteration, "\nmessages: ", p.message_count,
                      "\ncontext: ", p.approx_context_chars, " chars (~", kilo, "k)");
  }
  void operator()(const LlmCallCompleted& p) {
    set("LLM done", kYes, 1, 2);
    // Usage of 120 and 45 tokens reads "120in/45out". A call without usage reads "n/a", so that it
    // cannot be mistaken for one that used no tokens.
    const std::string usage =
        p.usage ? cat(p.usage->input_tokens, "in/", p.usage->output_tokens, "out") : "n/a";
    const std::string preview = p.content_preview ? text(*p.content_preview) : std::string();
    out_.summary = cat("tokens=", usage, p.has_tool_calls ? " +tools" : "", " ", cut(preview, 60));
    out_.detail = cat("tokens: ", usage, "\ntool_calls: ", flag(p.has_tool_calls), "\n");
    // The detail already ends with LF, so the response starts its own line. A missing preview and
    // an empty one are treated alike and add nothing.
    if (!preview.empty()) out_.detail += cat("response: ", preview);
  }
  void operator()(const ToolCallRequested& p) {
    set(cat("Tool: ", line(p.tool_name)), "\u2699", 5, 2);
    // cut returns a view into the temporary string made by text. That is sound here because the
    // assignment copies the characters before the temporary dies at the end of the statement.
    out_.summary = cut(text(p.arguments), 80);
    out_.detail = cat("call_id: ", text(p.call_id), "\ntool: ", text(p.tool_name),
                      "\nargs: ", text(p.arguments));
  }
  void operator()(const ApprovalRequested& p) {
    set("Approval", "?", 3, 2);
    out_.summary = cat(text(p.channel), ": ", cut(text(p.description), 70));
    out_.detail =
        cat("id: ", text(p.approval_id), "\nchannel: ", text(p.channel), "\n", text(p.description));
    // The explanation is shown in the detail only; the summary has room just for the channel and
    // the start of the description.
    if (p.explanation) out_.detail += cat("\nexplanation: ", text(*p.explanation));
  }
  void operator()(const ApprovalGranted& p) {
    set("Approved", kYes, 1, 2);
    out_.summary = cat("by ", text(p.decided_by));
    decision_detail(p);
  }
  void operator()(const ApprovalDenied& p) {
    set("Denied", kNo, 2, 2);
    // With a reason the summary reads "by ops: too risky", without one just "by ops", so no colon
    // is left dangling.
    out_.summary = p.reason ? cat("by ", text(p.decided_by), ": ", cut(text(*p.reason), 60))
                            : cat("by ", text(p.decided_by));
    decision_detail(p);
  }
  void operator()(const ReasoningRequested& p) {
    set("Reasoning", "?", 3, 2);
    out_.summary = cat(text(p.channel), ": ", cut(text(p.prompt), 70));
    out_.detail =
        cat("id: ", text(p.request_id), "\nchannel: ", text(p.channel), "\n", text(p.prompt));
  }
  void operator()(const ReasoningAnswered& p) {
    // The error flag changes only label, icon and tone. The answer text below is laid out the same
    // way in both cases and carries the error message if there is one.
    if (p.is_error) {
      set("Reasoning failed", kNo, 2, 2);
    } else {
      set("Reasoned", "\u21B3", 1, 2);
    }
    out_.summary = cat("by ", text(p.answered_by), ": ", cut(text(p.answer), 60));
    out_.detail = cat("id: ", text(p.request_id), "\nanswered_by: ", text(p.answered_by), "\n",
                      text(p.answer));
  }
  void operator()(const ToolCallCompleted& p) {
    set("Tool done", p.is_error ? kNo : kYes, p.is_error ? 2 : 1, 2);
    out_.summary = cat(p.duration_ms, "ms ", cut(text(p.result_preview), 60));
    out_.detail = cat("call_id: ", text(p.call_id), "\nduration: ", p.duration_ms,
                      "ms\nerror: ", flag(p.is_error), "\nresult: ", text(p.result_preview));
  }
  void operator()(const IntentionEmitted& p) {
    set("Intention", "!", 3, 2);
    // The tag alone makes the summary; the data may be long and goes to the detail.
    out_.summary = text(p.intention_tag);
    out_.detail = cat("tag: ", text(p.intention_tag), "\ndata: ", text(p.intention_data));
  }
  void operator()(const IntentionEvaluated& p) {
    set("Contract", "=", 3, 2);
    out_.summary = cat(text(p.intention_tag), ": ", text(p.verdict));
    out_.detail = cat("tag: ", text(p.intention_tag), "\nverdict: ", text(p.verdict));
  }
  void operator()(const ResponseReady& p) {
    set("Response", "\u00BB", 1, 0);
    out_.summary = cut(text(p.content), 80);
    out_.detail = cat("conversation: ", text(p.conversation_id), "\n", text(p.content));
  }
  void operator()(const WorkflowStarted& p) {
    set("Workflow", "\u25C6", 4, 0);
    out_.summary = cat(p.node_count, " node(s) \u2014 ", cut(text(p.user_message), 60));
    out_.detail = cat("nodes: ", p.node_count, "\nmessage: ", text(p.user_message));
  }
  void operator()(const WorkflowNodeStarted& p) {
    set(cat("WF:", line(p.node_id)), "\u25B8", 4, 1);
    out_.summary = cut(text(p.description), 80);
    out_.detail = cat("node: ", text(p.node_id), "\n", text(p.description));
  }
  void operator()(const WorkflowNodeCompleted& p) {
    set(cat("WF:", line(p.node_id)), p.success ? kYes : kNo, p.success ? 1 : 2, 1);
    out_.summary = p.success ? "ok" : "FAIL";
    out_.detail = cat("node: ", text(p.node_id), "\nsuccess: ", flag(p.success));
  }
  void operator()(const WorkflowCompleted& p) {
    set("WF done", p.success ? kYes : kNo, p.success ? 1 : 2, 0);
    out_.summary = p.success ? "ok" : "FAIL";
    out_.detail = cat("success: ", flag(p.success));
  }
  void operator()(const StepSkipped& p) {
    set(cat("WF:", line(p.step_id)), "\u2298", 6, 1);
    out_.summary = cat("skipped (", text(p.reason), ")");
    out_.detail = cat("step: ", text(p.step_id), "\nreason: ", text(p.reason));
  }
  void operator()(const OutputResolved& p) {
    set("Output", "\u21B3", 4, 0);
    const std::string chosen = text(p.chosen_step);
    // Null means the output came from a plain step. A list, even an empty one, means any_of, and
    // its size tells how many steps were skipped: two of them before b read "→ b (any_of, skipped
    // 2)".
    const std::vector<std::string>* skipped = p.via.skipped();
    if (skipped == nullptr) {
      out_.summary = cat("\u2192 ", chosen);
      out_.detail = cat("chosen: ", chosen, "\nvia: step");
      return;
    }
    out_.summary = skipped->empty()
                       ? cat("\u2192 ", chosen, " (any_of)")
                       : cat("\u2192 ", chosen, " (any_of, skipped ", skipped->size(), ")");
    std::string joined;
    for (const std::string& step : *skipped) {
      // The separator goes in front of a step once joined holds text, so a and b become "a, b"
      // with no comma at the end.
      if (!joined.empty()) joined += ", ";
      joined += text(step);
    }
    out_.detail = cat("chosen: ", chosen, "\nvia: any_of\nskipped: [", joined, "]");
  }
  void operator()(const MemoryWritten& p) {
    set("Memory", "+", 4, 1);
    // The same marker goes into both texts, so an overwrite can be told from a first write without
    // opening the detail.
    const std::string_view marker = p.previous_value_seq ? " (overwrite)" : "";
    out_.summary = cat(text(p.key), marker, " = ", cut(text(p.value), 60));
    out_.detail = cat("key: ", text(p.key), marker, "\nvalue: ", text(p.value));
  }
  void operator()(const MemoryDeleted& p) {
    set("Memory del", kNo, 3, 1);
    out_.summary = text(p.key);
    out_.detail = cat("key: ", text(p.key));
  }
  void operator()(const ContextCompacted& p) {
    // Zero counts as saved. A negative number brings its own minus sign, so only the others are
    // given a plus: 2048 reads "+2048 bytes" with tone 4, and -10 reads "-10 bytes" with tone 3.
    const bool saved = p.bytes_saved >= 0;
    set("Compact", "~", saved ? 4 : 3, 1);
    const SequenceRange& range = p.replaces_seq_range;
    out_.summary =
        cat("seq=", range.first, "..=", range.last, " ", saved ? "+" : "", p.bytes_saved, " bytes");
    out_.detail = cat("replaces: ", range.first, "..=", range.last,
                      "\nbytes_saved: ", p.bytes_saved, "\nsummary: ", text(p.summary));
  }
  void operator()(const ShellSessionStarted& p) {
    set("Shell", "$", 4, 1);
    out_.summary = cat(text(p.shell_path), " pid=", p.pid);
    out_.detail =
        cat("stream: ", text(p.stream_id), "\nshell: ", text(p.shell_path), "\npid: ", p.pid);
  }
  void operator()(const ShellSessionClosed& p) {
    set("Shell closed", "$", 6, 1);
    out_.summary = cat("reason=", text(p.reason));
    out_.detail = cat("stream: ", text(p.stream_id), "\nreason: ", text(p.reason));
  }
  void operator()(const PipelineRequested& p) {
    set("Pipeline", "\u25CF", 4, 0);
    std::string keys;
    // The detail is begun before the loop so that each input can add its own line to it, while
    // keys collects the names. The summary has to wait until the loop is done, and it shows no
    // input values.
    out_.detail = cat("pipeline: ", text(p.pipeline), "\n");
    for (const auto& [key, value] : p.inputs) {
      if (!keys.empty()) keys += ", ";
      keys += text(key);
      out_.detail += cat("  ", text(key), ": ", text(value), "\n");
    }
    out_.summary = cat("pipeline=", text(p.pipeline), " inputs=[", keys, "]");
  }
  void operator()(const PipelineCompleted& p) {
    set("Pipeline done", p.success ? kYes : kNo, p.success ? 1 : 2, 0);
    // The summary follows the error text, not the flag: a failure without a
    // text reads "ok" next to a red cross.
    out_.summary = p.error
                       ? cat("pipeline=", text(p.pipeline), " FAIL error=", cut(text(*p.error), 60))
                       : cat("pipeline=", text(p.pipeline), " ok");
    out_.detail = cat("pipeline: ", text(p.pipeline), "\nsuccess: ", flag(p.success), "\n");
    // Error and output are tested apart from each other and from the success flag, so the detail
    // can hold either, both or neither. Each piece ends with LF so that the next one starts a new
    // line.
    if (p.error) out_.detail += cat("error: ", text(*p.error), "\n");
    if (p.final_output) out_.detail += cat("output: ", text(*p.final_output), "\n");
  }
  void operator()(const McpServerConnected& p) {
    set("MCP up", "\u25C6", 1, 0);
    out_.summary = cat(text(p.server), " (", p.tool_count, " tools)");
    out_.detail = cat("server: ", text(p.server), "\ntools: ", p.tool_count);
  }
  // A reason of exactly "shutdown" is an expected end and gets tone 4; any other reason gets tone
  // 3. The comparison uses the recorded text, before any escaping.
  void operator()(const McpServerDisconnected& p) {
    set("MCP down", "\u25C7", p.reason == "shutdown" ? 4 : 3, 0);
    out_.summary = cat(text(p.server), " \u2014 ", text(p.reason));
    out_.detail = cat("server: ", text(p.server), "\nreason: ", text(p.reason));
  }
  void operator()(const ResumeForked& p) {
    set("Resume", "\u21A9", 5, 0);
    // The parent stream id is cut to 40 bytes so that the step name after it stays in view; the
    // detail has the id in full.
    out_.summary =
        cat("from ", cut(text(p.parent_stream_id), 40), " at step '", text(p.fork_at_step), "'");
    out_.detail = cat("parent: ", text(p.parent_stream_id),
                      "\nparent_corr: ", p.parent_correlation_id.to_string(),
                      "\nfork_at: ", text(p.fork_at_step));
  }
  void operator()(const OutboundDispatched& p) {
    set(cat("\u2192", line(p.sink)), "\u2197", 1, 0);
    out_.summary = cat(text(p.sink_type), " HTTP ", p.status, " (on ", text(p.triggered_by), ")");
    out_.detail = cat("sink: ", text(p.sink), "\ntype: ", text(p.sink_type), "\nstatus: ", p.status,
                      "\ntriggered_by: ", text(p.triggered_by));
  }
  void operator()(const OutboundFailed& p) {
    set(cat("\u2192", line(p.sink), " FAIL"), "\u26A0", 2, 0);
    out_.summary = cat(text(p.sink_type), ": ", cut(text(p.reason), 60));
    out_.detail = cat("sink: ", text(p.sink), "\ntype: ", text(p.sink_type),
                      "\ntriggered_by: ", text(p.triggered_by), "\nreason: ", text(p.reason));
  }

 private:
  // The label is taken by value because some callers build it from a payload name, and is then
  // moved into place. The icon is stored as a view, so callers must pass a literal or a constant,
  // never a string built for the call.
  void set(std::string label, std::string_view icon, std::uint8_t tone, std::uint8_t depth) {
    out_.label = std::move(label);
    out_.icon = icon;
    out_.tone = tone;
    out_.depth = depth;
  }

  // Serves ApprovalGranted and ApprovalDenied, which need no common base: any type with
  // approval_id, decided_by and an optional reason fits. The reason line is left out when there is
  // none.
  template <typename Decision>
  void decision_detail(const Decision& p) {
    out_.detail = cat("id: ", text(p.approval_id), "\ndecided_by: ", text(p.decided_by));
    if (p.reason) out_.detail += cat("\nreason: ", text(*p.reason));
  }

  // Returns a view into the event's own message, without a copy. For a multimodal message the
  // first text part wins, wherever it stands among the parts; a message with no text part, or of
  // any other kind, gives the fixed placeholder.
  static std::string_view message_text(const llm::Message& message) {
    if (const auto* user = message.get_if<llm::Message::User>()) return user->text;
    if (const auto* multi = message.get_if<llm::Message::UserMultimodal>()) {
      for (const llm::ContentPart& part : multi->parts) {
        if (const auto* t = std::get_if<llm::ContentPart::Text>(&part.value)) return t->text;
      }
    }
    return "<multimodal>";
  }

  // A payload text as it enters summary and detail.
  std::string text(std::string_view value) const {
    if (texts_ == PayloadTexts::AsRecorded) return std::string(value);
    // Line breaks are kept because the detail is read line by line, and a message of several lines
    // should stay that way.
    return util::escape_controls(value, util::Newline::Keep);
  }
  // A payload text inside a label, which is always one line.
  std::string line(std::string_view value) const {
    if (texts_ == PayloadTexts::AsRecorded) return std::string(value);
    return util::escape_controls(value, util::Newline::Replace);
  }
  // The result is a view into `value`, so it must be used before the string behind it goes away.
  // Callers pass it on to cat or assign it to a string within the same statement.
  static std::string_view cut(std::string_view value, std::size_t max_bytes) {
    return util::cut_at_char_boundary(value, max_bytes);
  }

  PayloadTexts texts_;
  // Held by reference, so the display must outlive the Describer; describe_event keeps it in a
  // local around the visit.
  EventDisplay& out_;
};

}  // namespace

EventDisplay describe_event(const events::Event& event, PayloadTexts texts) {
  EventDisplay display;
  std::visit(Describer(texts, display), event.kind.payload());
  return display;
}

// Gives only the opening sequence, so whoever prints it must write a reset after the coloured
// text. Tone 6 has no case of its own and shares the default, which also gives unknown larger
// numbers a defined look.
std::string_view tone_colour(std::uint8_t tone) {
  switch (tone) {
    case 0:
      return "";
    case 1:
      return "\x1b[32m";
    case 2:
      return "\x1b[31m";
    case 3:
      return "\x1b[33m";
    case 4:
      return "\x1b[36m";
    case 5:
      return "\x1b[35m";
    default:
      return "\x1b[2m";
  }
}

}  // namespace kavo::cli
