/*
 * Formats a resume plan as one styled string and writes nothing itself. The sections are appended
 * in display order, and each count comes from the same list that is printed beside it. The
 * `dry_run` flag changes just the title's tag and the closing empty line.
 */
#include "cli/resume_plan_text.hpp"

#include "util/text/escape_controls.hpp"

namespace kavo::cli {
namespace {

constexpr const char* kBold = "\x1b[1m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kReset = "\x1b[0m";

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) {
    if (!text.empty()) text += ", ";
    text += id;
  }
  return text;
}

}  // namespace

std::string resume_plan_text(const handlers::ResumePlan& plan, bool dry_run) {
  std::string t;
  // Sums that start with a style code wrap a leading piece in `std::string`, since two character
  // pointers cannot be added.
  t += std::string(kBold) + "Resume plan" + kReset;
  if (dry_run) t += std::string(" ") + kDim + "(dry-run)" + kReset;
  t += "\n";
  t += "  pipeline: " + plan.pipeline + "    fork at: " + kYellow + plan.fork_at_step + kReset +
       "\n";
  t += std::string("  parent:   ") + kDim + plan.parent_stream_id + kReset + "\n";
  // Steps `a` and `b` frozen give "frozen (2):" and then "a, b". With an empty list no count is
  // shown, and the text says that the fork step is the first one.
  if (!plan.frozen_steps.empty()) {
    t += std::string("  ") + kDim + "frozen (" + std::to_string(plan.frozen_steps.size()) +
         "):" + kReset + "    " + joined(plan.frozen_steps) + "\n";
    t += std::string("  ") + kDim +
         "\xe2\x86\xb3 events copied verbatim from parent; current configs NOT applied" + kReset +
         "\n";
  } else {
    t += std::string("  ") + kDim + "frozen:" + kReset +
         "        (none \xe2\x80\x94 fork step is the first step)\n";
  }
  t += std::string("  ") + kYellow + "re-execute (" + std::to_string(plan.reexecute_steps.size()) +
       "):" + kReset + " " + joined(plan.reexecute_steps) + "\n";
  // Left out entirely when no tool is shadowed. Each entry gets its own line: tool `mail` in step
  // `send` shows the step, an arrow and then the tool in yellow.
  if (!plan.shadowed_tools.empty()) {
    t += std::string("  ") + kYellow + "shadowed on resume (" +
         std::to_string(plan.shadowed_tools.size()) + "):" + kReset +
         " no_resume tools in re-execute set \xe2\x80\x94\n";
    for (const auto& [step, tool] : plan.shadowed_tools) {
      t += std::string("    ") + kDim + "\xc2\xb7" + kReset + " " + step + " \xe2\x86\x92 " +
           kYellow + tool + kReset + "\n";
    }
    t += std::string("  ") + kDim +
         "\xe2\x86\xb3 bodies will NOT run; a synthetic placeholder is recorded with "
         "replayed:true" +
         kReset + "\n";
  }
  // Separates the plan from the run's own output, which follows on the same stream.
  if (!dry_run) t += "\n";
  return t;
}

}  // namespace kavo::cli
