#include "policy/program_reading.hpp"

#include "policy/bash_words.hpp"
#include "policy/simple_command.hpp"
#include "policy/wrappers.hpp"

namespace kavo::policy {
namespace {

// The program word as bash passes it on: read_simple_command gives it by its
// command name, lowered and without its directory.
std::string program_text(const CommandWord& word) {
  if (word.raw.find_first_of("'\"\\$") == std::string::npos) return word.raw;
  auto words = bash_words(word.raw);
  return words.size() == 1 ? std::move(words.front()) : word.text;
}

}  // namespace

std::string ProgramReading::text() const {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += words[i];
  }
  return out;
}

ProgramReading read_program(std::string_view simple_command) {
  ProgramReading out;
  auto command = read_simple_command(simple_command);
  if (command.only_describes || command.words.empty()) return out;
  auto& words = command.words;
  std::vector<std::string_view> texts;
  texts.reserve(words.size());
  for (const auto& word : words) texts.emplace_back(word.text);

  std::size_t k = 0;
  for (;;) {
    const auto skip = skip_wrappers(texts, k);
    out.unclear = out.unclear || skip.unclear;
    out.more_arguments = out.more_arguments || skip.more_arguments;
    for (std::size_t i = k; i < skip.program && i < words.size(); ++i) {
      if (words[i].unsure) out.unclear = true;
    }
    // After a wrapper, «command» and «builtin» are no builtins and the
    // wrapper fails to find them: read past them all the same, as the
    // program they would name is the likely intent. (The reading of the
    // simple command read past those before the first word already.)
    bool only_describes = false;
    k = skip_command_words(words, skip.program, only_describes);
    if (only_describes) return out;
    if (k == skip.program) break;
  }
  if (k >= words.size()) return out;
  if (words[k].unsure) out.unclear = true;
  out.words.reserve(words.size() - k);
  out.words.push_back(k == 0 ? program_text(words[k]) : std::move(words[k].text));
  for (++k; k < words.size(); ++k) out.words.push_back(std::move(words[k].text));
  return out;
}

}  // namespace kavo::policy
