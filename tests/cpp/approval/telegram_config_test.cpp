/*
 * Checks how a Telegram channel entry is read from YAML values and how the message sent for a
 * request is built. The config test builds entries in memory, without parsing any YAML text, and
 * compares error messages word for word. The message test compares the JSON body byte for byte and
 * then probes the length limit, which counts UTF-16 units and not bytes.
 */
#include <gtest/gtest.h>

#include "approval/telegram_config.hpp"
#include "approval/telegram_message.hpp"

namespace kavo::approval {
namespace {

using util::YamlValue;

YamlValue text(std::string s) {
  return YamlValue::string(std::move(s));
}

// Takes a list of pairs and not a map, so a key given twice reaches the reader twice; the
// duplicate-field row depends on that.
YamlValue entry(std::vector<std::pair<std::string, YamlValue>> keys) {
  util::YamlMapping map;
  for (auto& [key, value] : keys) map.push_back({text(key), std::move(value)});
  return YamlValue::mapping(std::move(map));
}

TEST(TelegramConfig, ReadingTable) {
  // These three are the required fields. The error rows on fields leave one out, repeat one, or
  // add or swap in a bad value, so the expected message has a single cause, apart from the first
  // row.
  const auto token = std::pair<std::string, YamlValue>{"bot_token", text("123:abc")};
  const auto chat = std::pair<std::string, YamlValue>{"chat_id", YamlValue::integer(-100)};
  const auto bind = std::pair<std::string, YamlValue>{"bind", text("127.0.0.1:0")};
  struct Case {
    const char* what;
    YamlValue entry;
    std::string error;  // empty: read
  };
  // The row without any of the three expects bot_token to be named, so that field is reported
  // first. 2^63 is 9223372036854775808, one more than the largest i64, and must be refused rather
  // than wrap to a negative id.
  const Case cases[] = {
      {"nothing", entry({{"type", text("telegram")}}), "missing field `bot_token`"},
      {"no chat", entry({token, bind}), "missing field `chat_id`"},
      {"no bind", entry({token, chat}), "missing field `bind`"},
      {"a key twice", entry({token, chat, bind, {"bind", text("x")}}), "duplicate field `bind`"},
      {"chat id float", entry({token, {"chat_id", YamlValue::floating(1.5)}, bind}),
       "invalid type: floating point `1.5`, expected i64"},
      {"chat id text", entry({token, {"chat_id", text("42")}, bind}),
       "invalid type: string \"42\", expected i64"},
      {"chat id 2^63", entry({token, {"chat_id", YamlValue::unsigned_integer(1ull << 63)}, bind}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"token not text", entry({{"bot_token", YamlValue::integer(5)}, chat, bind}),
       "invalid type: integer `5`, expected a string"},
      {"relative callback path", entry({token, chat, bind, {"callback_path", text("hook")}}),
       "callback_path must begin with '/'"},
      {"api with query", entry({token, chat, bind, {"api_base_url", text("http://h/x?k=1")}}),
       "api_base_url must be an http:// or https:// URL without query"},
      {"api not http", entry({token, chat, bind, {"api_base_url", text("ftp://h")}}),
       "api_base_url must be an http:// or https:// URL without query"},
      {"not a mapping", text("telegram"),
       "invalid type: string \"telegram\", expected struct TelegramChannelConfig"},
      {"good, unknown keys ignored",
       entry({{"type", text("telegram")}, token, chat, bind, {"colour", text("red")}}), ""},
  };
  for (const auto& c : cases) {
    auto read = read_telegram_channel_config(c.entry);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error();
    } else {
      ASSERT_FALSE(read.has_value()) << c.what;
      // The wording is part of what is tested, so rewording a message in the reader means changing
      // its row here.
      EXPECT_EQ(read.error(), c.error) << c.what;
    }
  }
  auto read = read_telegram_channel_config(
      entry({token, chat, bind, {"secret_token", text("")}, {"name", text("ops")}}));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->chat_id, -100);
  // Neither this path nor the base URL below was given in the entry, so both checks are on
  // defaults.
  EXPECT_EQ(read->callback_path, "/telegram/callback");
  EXPECT_EQ(read->api_base_url, "https://api.telegram.org");
  EXPECT_EQ(read->secret_token, std::nullopt);  // empty counts as none
}

TEST(TelegramMessage, BodyBytesAndTheCut) {
  // Compared as one string, so the order of the keys matters as well as their values. The callback
  // data "a1:approve" and "a1:deny" has the id:action form that the callback tests press with.
  EXPECT_EQ(send_message_body(-100, "a1", telegram_message_text("run make", std::nullopt)),
            "{\"chat_id\":-100,\"reply_markup\":{\"inline_keyboard\":[[{\"callback_data\":"
            "\"a1:approve\",\"text\":\"\u2705 Approve\"},{\"callback_data\":\"a1:deny\",\"text\":"
            "\"\u274c Deny\"}]]},\"text\":\"Approval required\\n\\nrun make\"}");
  // An explanation that is present but empty still gets its "Reason: " line; without one the line
  // is left out, as in the body above.
  EXPECT_EQ(telegram_message_text("d", std::string()), "Approval required\n\nd\n\nReason: ");
  EXPECT_EQ(telegram_message_text("d", std::string("why")),
            "Approval required\n\nd\n\nReason: why");
  // 19 units of heading, then characters of two units each: the cut keeps whole ones.
  const std::string emoji = "\U0001F600";
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += emoji;
  const std::string cut = telegram_message_text(long_text, std::nullopt);
  EXPECT_TRUE(cut.ends_with(emoji + "\u2026"));
  // The ellipsis adds one unit to the 4095 and reaches the limit of 4096; a further emoji would
  // not fit. In bytes that is 19 + 8152 + 3 = 8174.
  EXPECT_EQ(cut.size(), 19 + 2038 * 4 + 3);  // 19 + 2038 * 2 = 4095 units
  // 4077 characters of one unit each, which with the heading come to exactly 4096.
  const std::string exact(4096 - 19, 'x');
  EXPECT_EQ(telegram_message_text(exact, std::nullopt).size(), 4096u);  // fits, not cut
  EXPECT_TRUE(telegram_message_text(std::string(5000, 'x'), std::nullopt).ends_with("x\u2026"));
}

}  // namespace
}  // namespace kavo::approval
