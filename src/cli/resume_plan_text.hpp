// The resume plan as `kavo resume` prints it.
#pragma once

#include <string>

#include "handlers/resume_plan.hpp"

namespace kavo::cli {

// The title (marked as a dry run when it is one), the pipeline and fork step,
// the parent stream, the frozen and re-executed steps and the no_resume tools
// that will not run; an empty line after a plan that is carried out.
[[nodiscard]] std::string resume_plan_text(const handlers::ResumePlan& plan, bool dry_run);

}  // namespace kavo::cli
