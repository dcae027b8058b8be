/*
 * Takes one forwarded webhook request through a fixed row of checks, each with its own status, and
 * records at most one decision. The headers and body are judged first, then read_press reduces the
 * update to an approval id, an answer and a name for whoever pressed. Only then is the store read,
 * to find the request this channel asked under that id and see whether it is already answered. The
 * shared state is only read here, so what decides between several presses lies in the store's
 * events and in record_decision.
 */
#include "approval/telegram_callback.hpp"

#include <nlohmann/json.hpp>

#include "approval/answer_rule.hpp"
#include "approval/decision.hpp"
#include "util/crypto/sha256.hpp"
#include "util/hmac/hmac.hpp"
#include "util/text/utf8.hpp"

namespace kavo::approval {
namespace {

namespace asio = boost::asio;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The views borrow from `headers`, which must outlive them. A repeated header gives one entry per
// occurrence, so callers can insist on exactly one.
std::vector<std::string_view> values_of(const std::vector<util::HttpHeader>& headers,
                                        std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& header : headers) {
    if (iequals(header.name, name)) values.push_back(header.value);
  }
  return values;
}

bool is_json_media_type(const std::vector<util::HttpHeader>& headers) {
  auto values = values_of(headers, "content-type");
  if (values.size() != 1) return false;
  // Parameters are dropped: "application/json; charset=utf-8" leaves "application/json". Without a
  // ';' find returns npos and the whole value is kept.
  std::string_view type = values.front().substr(0, values.front().find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return iequals(type, "application/json");
}

// The deepest nesting of arrays and objects, strings skipped.
std::size_t nesting_of(std::string_view json) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string and brackets after
        // it are still skipped.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // For {"a":[1]} the depth reaches 2; siblings, as in [[],[]], do not add up and give 2 as
      // well.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The secret as sent, when it is sent once and holds only tab and printable ASCII.
std::optional<std::string_view> sent_secret(const std::vector<util::HttpHeader>& headers) {
  auto values = values_of(headers, kSecretHeader);
  if (values.size() != 1) return std::nullopt;
  // Read as unsigned char, so bytes above 0x7f compare as large values and not as negative ones.
  for (unsigned char c : values.front()) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return values.front();
}

// Compared through their digests, so the time taken tells nothing of the secret.
bool secret_matches(std::string_view sent, std::string_view secret) {
  util::Sha256 a;
  a.update(sent);
  util::Sha256 b;
  b.update(secret);
  const auto da = a.finish();
  const auto db = b.finish();
  return util::equal_constant_time(
      std::string_view(reinterpret_cast<const char*>(da.data()), da.size()),
      std::string_view(reinterpret_cast<const char*>(db.data()), db.size()));
}

// The id is as sent and may name no request; `decided_by` is "telegram" or "telegram:" and the
// username.
struct Press {
  std::string approval_id;
  ApprovalAnswer answer;
  std::string decided_by;
};

// The press an update carries, when it is one this channel takes.
std::optional<Press> read_press(const nlohmann::json& update, std::int64_t chat_id) {
  if (!update.is_object()) return std::nullopt;
  auto query = update.find("callback_query");
  if (query == update.end() || !query->is_object()) return std::nullopt;
  auto data = query->find("data");
  if (data == query->end() || !data->is_string()) return std::nullopt;
  // Only a press in the configured chat counts.
  const nlohmann::json* chat_id_value = nullptr;
  if (auto message = query->find("message"); message != query->end() && message->is_object()) {
    if (auto chat = message->find("chat"); chat != message->end() && chat->is_object()) {
      if (auto id = chat->find("id"); id != chat->end()) chat_id_value = &*id;
    }
  }
  if (chat_id_value == nullptr) return std::nullopt;
  // The JSON library keeps parsed non-negative integers as unsigned and negative ones as signed,
  // so each needs its own comparison. Without the sign test, a configured -1 would cast to
  // 18446744073709551615 and match that number.
  if (chat_id_value->is_number_integer()) {
    if (chat_id_value->is_number_unsigned()) {
      if (chat_id < 0 ||
          chat_id_value->get<std::uint64_t>() != static_cast<std::uint64_t>(chat_id)) {
        return std::nullopt;
      }
    } else if (chat_id_value->get<std::int64_t>() != chat_id) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  const auto& text = data->get_ref<const std::string&>();
  // Split at the first colon: "ab:approve" gives id "ab" and action "approve". An id must hold no
  // colon itself, since "a:b:approve" gives the action "b:approve", which is ignored.
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string action = text.substr(colon + 1);
  Press press;
  press.approval_id = text.substr(0, colon);
  if (action == "approve") {
    press.answer = ApprovalAnswer::Granted;
  } else if (action == "deny") {
    press.answer = ApprovalAnswer::Denied;
  } else {
    return std::nullopt;
  }
  press.decided_by = "telegram";
  if (auto from = query->find("from"); from != query->end() && from->is_object()) {
    if (auto user = from->find("username"); user != from->end() && user->is_string()) {
      press.decided_by += ":" + user->get<std::string>();
    }
  }
  return press;
}

}  // namespace

asio::awaitable<unsigned> telegram_callback(const TelegramCallbackState& state,
                                            const std::vector<util::HttpHeader>& headers,
                                            std::string body) {
  if (!is_json_media_type(headers)) co_return 415;
  if (!util::is_valid_utf8(body) || !nlohmann::json::accept(body)) co_return 400;
  // The scan counts on brackets that balance, hence after accept; it comes before parse, so no
  // deep tree is built. Depth 64 passes, 65 does not.
  if (nesting_of(body) > kCallbackNestingLimit) co_return 422;
  // With no secret set the check is skipped; TelegramChannel::start permits that only on a
  // loopback address.
  if (state.secret_token && !state.secret_token->empty()) {
    auto sent = sent_secret(headers);
    if (!sent || !secret_matches(*sent, *state.secret_token)) co_return 401;
  }
  nlohmann::json update;
  try {
    update = nlohmann::json::parse(body);
  } catch (const std::exception&) {
    co_return 400;
  }
  auto press = read_press(update, state.chat_id);
  // Answered 200, because Telegram would send an update again after an error status, and this one
  // would never become a press.
  if (!press) co_return 200;

  auto events = co_await state.bus->store()->read_approval_events(press->approval_id);
  if (!events) co_return 500;
  const events::Event* request = nullptr;
  for (const auto& event : *events) {
    const auto* asked = event.kind.get_if<events::ApprovalRequested>();
    if (asked && asked->approval_id == press->approval_id && asked->channel == state.name) {
      // No break: the last matching request wins, as in the replay. The pointer looks into
      // `events`, which must stay alive and unchanged until the answer is built.
      request = &event;
    }
  }
  if (request == nullptr) co_return 404;
  const auto& asked = *request->kind.get_if<events::ApprovalRequested>();
  for (const auto& event : *events) {
    if (accepted_answer(event, asked.approval_id, asked.stream_id)) co_return 200;
  }
  // The check above spares a write; the claim makes the first press (of any
  // process) the only decision. A press while another process keeps the log
  // locked waits for it; one the log will not take is Telegram's to retry.
  auto answer = approval_answer(*request, press->answer, press->decided_by);
  if (!co_await record_decision(state.bus, std::move(answer), asked.approval_id)) co_return 500;
  co_return 200;
}

}  // namespace kavo::approval
