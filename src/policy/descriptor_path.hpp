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

// Whether `word`, given to a shell as the file it reads commands from (its
// script, or bash's start-up file), may be a descriptor: a path
// names_descriptor_path finds, one whose last component is «stdin», «stdout»
// or «stderr» («/dev/stdout», or «dev/stdin» after a «cd /»), a relative
// name of digits alone, also after a leading «~+», «~-» or other tilde
// («0», «./3», «3/0», «~+/0», after a «cd /dev/fd»), or digits right after
// a «cwd» component («/proc/self/cwd/0»). A subshell's «cd» reaches its own
// descriptors, a descriptor may be open on a descriptor folder, and a copy
// of the input may stand on 1 or 2. «build/3» and «stdin.txt» name files.
// Linear in the word's length.
[[nodiscard]] bool may_name_descriptor(std::string_view word);

}  // namespace kavo::policy
