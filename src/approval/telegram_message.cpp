/*
 * Builds the text of an approval message and the JSON body that carries it. The text is measured
 * in UTF-16 units while it is stored as UTF-8, so the cut is found by walking lead bytes.
 */
#include "approval/telegram_message.hpp"

#include <algorithm>

#include "util/json/writer.hpp"

namespace kavo::approval {
namespace {

// UTF-16 units of the character that starts with `lead`.
std::size_t utf16_units(unsigned char lead) {
  // Four-byte sequences encode code points above U+FFFF, which take a surrogate pair in UTF-16.
  return lead >= 0xF0 ? 2 : 1;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;  // a stray continuation byte: the writer shows it as one replacement
}

}  // namespace

std::string telegram_message_text(std::string_view description,
                                  const std::optional<std::string>& explanation) {
  std::string text = "Approval required\n\n";
  text += description;
  if (explanation) {
    text += "\n\nReason: ";
    text += *explanation;
  }
  std::size_t units = 0;
  std::size_t bytes_within = 0;  // bytes of the whole characters within 4095 units
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The minimum keeps a sequence cut short at the end of the text from running past it.
    const std::size_t length = std::min(utf8_length(lead), text.size() - at);
    units += utf16_units(lead);
    if (units <= kTelegramTextLimit - 1) bytes_within = at + length;
    at += length;
  }
  // With the 19-unit heading, 4077 ASCII characters of description make exactly 4096 units and
  // stay whole; 4078 are cut to 4095 units plus the one-unit ellipsis.
  if (units <= kTelegramTextLimit) return text;
  text.resize(bytes_within);
  text += "\u2026";
  return text;
}

std::string send_message_body(std::int64_t chat_id, std::string_view approval_id,
                              std::string_view text) {
  const std::string id(approval_id);
  util::JsonWriter out;
  out.begin_object();
  out.key("chat_id").number(chat_id);
  out.key("reply_markup").begin_object();
  out.key("inline_keyboard").begin_array().begin_array();
  // The press is told apart by this suffix: id "a1" gives "a1:approve" or "a1:deny".
  out.begin_object().key("callback_data").string(id + ":approve");
  out.key("text").string("\u2705 Approve").end_object();
  out.begin_object().key("callback_data").string(id + ":deny");
  out.key("text").string("\u274c Deny").end_object();
  out.end_array().end_array();
  out.end_object();
  out.key("text").string(text);
  out.end_object();
  return std::move(out).take();
}

}  // namespace kavo::approval
