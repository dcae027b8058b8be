// Paths that open a descriptor of some process. The session's shell reads
// its later steps from a descriptor of its own; no path reaches it, and a
// command naming such a path asks all the same, as a second fence.
#pragma once

#include <string_view>

namespace kavo::policy {

// Whether `word` (as bash passes it, quotes removed) names a path to a
// descriptor: «/dev/stdin», «/dev/fd/N» or «/proc/…/fd/N», resolved
// lexically («//dev/./stdin»), also inside a word («if=/dev/fd/3»,
// «-f/dev/stdin»); or «fd/N» with N digits, which reaches one from «/proc/self»
// or «/dev» after a «cd». Other words with an «fd» or «stdin» component
// («src/fd/», «https://example.org/tools/fd») name ordinary files. Linear in
// the word's length.
[[nodiscard]] bool names_descriptor_path(std::string_view word);

}  // namespace kavo::policy
