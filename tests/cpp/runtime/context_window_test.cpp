/*
 * Runs the functions that measure and shrink a message list against tables of inputs and exact
 * results. apply_context_window replaces the tool results of older turns with one-line notes and
 * shortens long assistant text, forget_old_turns drops older turns altogether, group_turns finds
 * where turns begin and end, and count_context_chars gives the size. A turn here is an assistant
 * message with the tool results that follow it. Lengths are in bytes, and several cases sit right
 * at a limit, some with a two-byte character across it.
 */
#include "runtime/context_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo::runtime {
namespace {

using llm::Message;
using Messages = std::vector<Message>;

// args is passed on as raw text, so a case can hand in arguments that are not valid JSON.
Message call_turn(std::string id, std::string tool, std::string args,
                  std::optional<std::string> text = std::nullopt) {
  return Message::assistant(std::move(text), {{std::move(id), std::move(tool), std::move(args)}});
}

// n assistant turns, each one `write_memory` call with its tool result "r<i>".
Messages numbered_turns(int n) {
  // Two messages come before the turns, so the result of turn i is at index 2i + 1: index 3 for
  // turn 1 and 5 for turn 2.
  Messages out = {Message::system("sys"), Message::user("task")};
  for (int i = 1; i <= n; ++i) {
    std::string id = "c" + std::to_string(i);
    out.push_back(call_turn(id, "write_memory", R"({"key":"k)" + std::to_string(i) + R"("})"));
    out.push_back(Message::tool_result(id, "r" + std::to_string(i)));
  }
  return out;
}

// These two lie on either side of the 60-byte limit for an argument shown in a note. 60 bytes stay
// whole; 61 are cut to 59 and an ellipsis, which makes 60 characters.
const std::string k61(61, 'a');
const std::string k60(60, 'b');
// 199 ASCII bytes and a two-byte character across byte 200 (201 bytes long).
const std::string k201 = std::string(199, 'x') + "\xC3\xA9";
// 198 + 2 = 200 bytes: the character ends exactly at the limit, so the text must stay whole.
const std::string k200 = std::string(198, 'x') + "\xC3\xA9";

// One older turn that gets masked, then one recent turn that stays.
Messages one_masked(Message assistant, Message result) {
  // Meant for a window of 1: the z turn fills the window, and the turn given by the caller falls
  // outside it.
  return {Message::system("s"), std::move(assistant), std::move(result),
          call_turn("z", "read_file", "{}"), Message::tool_result("z", "kept")};
}

TEST(ContextWindow, MasksOldTurnsAsTheTableSays) {
  struct Case {
    std::string name;
    Messages input;
    std::size_t window;
    Messages expected;
  };
  Messages twelve = numbered_turns(12);
  Messages twelve_masked = twelve;
  // With 12 turns and a window of 10, turns 1 and 2 are masked. Their results are the messages at
  // 3 and 5.
  twelve_masked[3] = Message::tool_result("c1", "[masked: write_memory(\"k1\") → ok, 2 chars]");
  twelve_masked[5] = Message::tool_result("c2", "[masked: write_memory(\"k2\") → ok, 2 chars]");
  const std::string five_k(5321, 'q');
  const Message recent = call_turn("z", "read_file", "{}");
  const Message kept = Message::tool_result("z", "kept");

  // The note gets the tool's name by call id, or "unknown" without a match. For read_file it shows
  // path, for write_memory key; custom shows its string member "bee". A path that is not a string
  // shows nothing, even with another string beside it. The outcome is read from the start of the
  // result: "[tool error]" and "[denied by policy]" give error, and the length is that of the
  // original result, such as 17 for "[tool error] boom".
  const Case cases[] = {
      {"12 turns, window 10", twelve, 10, twelve_masked},
      {"window equal to the turn count", twelve, 12, twelve},
      {"only system and user",
       {Message::system("a"), Message::user("b")},
       0,
       {Message::system("a"), Message::user("b")}},
      {"read_file path",
       one_masked(call_turn("a", "read_file", R"({"path":"src/x.rs"})"),
                  Message::tool_result("a", five_k)),
       1,
       {Message::system("s"), call_turn("a", "read_file", R"({"path":"src/x.rs"})"),
        Message::tool_result("a", "[masked: read_file(\"src/x.rs\") → ok, 5321 chars]"), recent,
        kept}},
      {"call id missing from the assistant message",
       one_masked(call_turn("a", "read_file", R"({"path":"p"})"),
                  Message::tool_result("other", "xyz")),
       1,
       {Message::system("s"), call_turn("a", "read_file", R"({"path":"p"})"),
        Message::tool_result("other", "[masked: unknown → ok, 3 chars]"), recent, kept}},
      {"arguments not JSON",
       one_masked(call_turn("a", "read_file", "{path"), Message::tool_result("a", "xy")),
       1,
       {Message::system("s"), call_turn("a", "read_file", "{path"),
        Message::tool_result("a", "[masked: read_file → ok, 2 chars]"), recent, kept}},
      {"tool error result",
       one_masked(call_turn("a", "custom", R"({"n":1,"b":"bee","a":2})"),
                  Message::tool_result("a", "[tool error] boom")),
       1,
       {Message::system("s"), call_turn("a", "custom", R"({"n":1,"b":"bee","a":2})"),
        Message::tool_result("a", "[masked: custom(\"bee\") → error, 17 chars]"), recent, kept}},
      {"named member not a string: no fall-back",
       one_masked(call_turn("a", "read_file", R"({"path":3,"x":"y"})"),
                  Message::tool_result("a", "[denied by policy] no")),
       1,
       {Message::system("s"), call_turn("a", "read_file", R"({"path":3,"x":"y"})"),
        Message::tool_result("a", "[masked: read_file → error, 21 chars]"), recent, kept}},
      {"empty argument gives the short form",
       one_masked(call_turn("a", "write_memory", R"({"key":""})"), Message::tool_result("a", "")),
       1,
       {Message::system("s"), call_turn("a", "write_memory", R"({"key":""})"),
        Message::tool_result("a", "[masked: write_memory → ok, 0 chars]"), recent, kept}},
      {"61-byte argument",
       one_masked(call_turn("a", "read_file", R"({"path":")" + k61 + "\"}"),
                  Message::tool_result("a", "r")),
       1,
       {Message::system("s"), call_turn("a", "read_file", R"({"path":")" + k61 + "\"}"),
        Message::tool_result("a",
                             "[masked: read_file(\"" + k61.substr(0, 59) + "…\") → ok, 1 chars]"),
        recent, kept}},
      {"60-byte argument",
       one_masked(call_turn("a", "read_file", R"({"path":")" + k60 + "\"}"),
                  Message::tool_result("a", "r")),
       1,
       {Message::system("s"), call_turn("a", "read_file", R"({"path":")" + k60 + "\"}"),
        Message::tool_result("a", "[masked: read_file(\"" + k60 + "\") → ok, 1 chars]"), recent,
        kept}},
      {"201-byte assistant text cut before the character at the boundary",
       one_masked(call_turn("a", "t", "{}", k201), Message::tool_result("a", "r")),
       1,
       {Message::system("s"), call_turn("a", "t", "{}", std::string(199, 'x') + "…"),
        Message::tool_result("a", "[masked: t → ok, 1 chars]"), recent, kept}},
      {"200-byte assistant text stays whole",
       one_masked(call_turn("a", "t", "{}", k200), Message::tool_result("a", "r")),
       1,
       {Message::system("s"), call_turn("a", "t", "{}", k200),
        Message::tool_result("a", "[masked: t → ok, 1 chars]"), recent, kept}},
  };
  for (const auto& c : cases) {
    // The comparison covers whole lists, so it also proves that masking keeps the number of
    // messages, their order and the call ids that tie results to calls.
    EXPECT_EQ(apply_context_window(c.input, c.window), c.expected) << c.name;
  }
}

TEST(ContextWindow, ForgetsTurnsOlderThanTheLastN) {
  // system, user, turn 1 (2 msgs), user note, turn 2 (2 msgs), trailing user.
  Messages history = {Message::system("s"),           Message::user("u"),
                      call_turn("1", "t", "{}"),      Message::tool_result("1", "a"),
                      Message::user("note"),          call_turn("2", "t", "{}"),
                      Message::tool_result("2", "b"), Message::user("after")};
  struct Case {
    std::size_t n;
    std::size_t first_kept;
  };
  // The cut falls right after the last dropped turn, not at the start of the first kept one. For n
  // = 1 turn 1 ends at index 3, so the user note at 4 survives; for n = 0 just the trailing
  // message at 7 is left. The system message gets no exemption once something is dropped. With n
  // at or above the 2 turns present, the list is unchanged.
  const Case cases[] = {{0, 7}, {1, 4}, {2, 0}, {5, 0}};
  for (const auto& c : cases) {
    Messages expected(history.begin() + static_cast<std::ptrdiff_t>(c.first_kept), history.end());
    EXPECT_EQ(forget_old_turns(history, c.n), expected) << "n=" << c.n;
  }
}

TEST(ContextWindow, GroupsToolResultsWithTheirAssistantAndCountsBytes) {
  Messages messages = {
      Message::tool_result("x", "orphan"),
      call_turn("1", "t", "{}"),
      Message::tool_result("1", "a"),
      Message::tool_result("1", "b"),
      Message::user_multimodal({llm::ContentPart::text("0123456789"),
                                llm::ContentPart::image_base64("image/png", "QUJD")}),
      Message::assistant(std::nullopt)};
  // Ranges are half-open, first index included and last excluded. A tool result with no assistant
  // message before it is a turn of its own, and an assistant message without results is still an
  // Assistant turn.
  std::vector<Turn> expected = {{Turn::Kind::Single, 0, 1},
                                {Turn::Kind::Assistant, 1, 4},
                                {Turn::Kind::Single, 4, 5},
                                {Turn::Kind::Assistant, 5, 6}};
  EXPECT_EQ(group_turns(messages), expected);
  // One term per message: "orphan" is 6, the call turn is 0 because tool name and arguments are
  // not counted, and the image adds nothing to the 10 bytes of text beside it.
  EXPECT_EQ(count_context_chars(messages), 6u + 0 + 1 + 1 + 10 + 0);
}

}  // namespace
}  // namespace kavo::runtime
