// What one render may spend. Templates come from project files but read event
// payloads that outsiders fill (a webhook's text, a chat message): loops
// nested over such a field multiply, so every render is held to a fixed
// amount of output and of loop iterations and fails with a message when it
// crosses either, instead of exhausting memory or running for ever.
#pragma once

#include <cstddef>

namespace kavo::util {

// The most a render writes, captured `set` blocks included; also the most any
// single text it computes on the way may hold.
inline constexpr std::size_t kTemplateOutputLimit = 16 * 1024 * 1024;
// The most loop iterations (a `for ... if` filter's checks included) one
// render runs, summed over all its loops.
inline constexpr std::size_t kTemplateIterationLimit = 1'000'000;

struct TemplateBudget {
  std::size_t output_bytes = kTemplateOutputLimit;
  std::size_t iterations = kTemplateIterationLimit;
};

}  // namespace kavo::util
