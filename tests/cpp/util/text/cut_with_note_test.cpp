/*
 * Checks that a text within its limit comes back unchanged, and that a longer one is cut between
 * characters and ends in a note naming the limit.
 */
#include <gtest/gtest.h>

#include "util/text/cut.hpp"

namespace kavo::util {
namespace {

TEST(CutWithNote, KeepsWholeCharactersAndNamesTheLimit) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    std::size_t limit;
    std::string cut;
  };
  // The limit counts bytes, without the note: eight letters and the euro make 11, so the cut falls
  // back to 8, while after seven letters the euro ends exactly at 10 and stays.
  const Case cases[] = {
      {"short", 10, "short"},
      {std::string(10, 'a'), 10, std::string(10, 'a')},
      {std::string(11, 'a'), 10, std::string(10, 'a') + "...\n[truncated at 10 chars]"},
      // A character across the limit is left out whole.
      {std::string(9, 'a') + euro, 10, std::string(9, 'a') + "...\n[truncated at 10 chars]"},
      {std::string(8, 'a') + euro, 10, std::string(8, 'a') + "...\n[truncated at 10 chars]"},
      {std::string(7, 'a') + euro + "b", 10,
       std::string(7, 'a') + euro + "...\n[truncated at 10 chars]"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_with_note(c.text, c.limit), c.cut) << c.text;
}

}  // namespace
}  // namespace kavo::util
