// How a pipeline's output step was chosen: named by `output: step:`, or the first
// candidate of `output: any_of:` that was not skipped (with the skipped ones).
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kavo::events {

struct OutputResolutionVia {
  struct Step {
    friend bool operator==(const Step&, const Step&) = default;
  };
  struct AnyOf {
    std::vector<std::string> skipped;  // step ids in their recorded order
    friend bool operator==(const AnyOf&, const AnyOf&) = default;
  };

  std::variant<Step, AnyOf> form;

  static OutputResolutionVia step() { return {Step{}}; }
  static OutputResolutionVia any_of(std::vector<std::string> skipped) {
    return {AnyOf{std::move(skipped)}};
  }

  bool is_step() const { return std::holds_alternative<Step>(form); }
  // The skipped candidates of the any_of form; null for the step form.
  const std::vector<std::string>* skipped() const {
    const auto* any = std::get_if<AnyOf>(&form);
    return any ? &any->skipped : nullptr;
  }

  friend bool operator==(const OutputResolutionVia&, const OutputResolutionVia&) = default;
};

}  // namespace kavo::events
