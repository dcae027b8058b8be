#include "approval/telegram_channel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <iostream>
#include <optional>
#include <vector>

#include "approval/answer_rule.hpp"
#include "approval/replay.hpp"
#include "approval/telegram_callback.hpp"
#include "approval/telegram_message.hpp"
#include "util/http/url_redact.hpp"
#include "util/http_server/bind_retry.hpp"
#include "util/http_server/http_server.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::approval {
namespace {

namespace asio = boost::asio;

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) {
    text.replace(at, what.size(), with);
  }
  return text;
}

struct SenderSettings {
  std::string name;
  std::string bot_token;
  std::int64_t chat_id = 0;
  std::string url;
  TelegramSendLimits limits;
};

// True once the Bot API took the message.
asio::awaitable<bool> send_one(const SenderSettings& s, const util::HttpClient& client,
                               const events::ApprovalRequested& asked) {
  util::HttpRequest request;
  request.url = s.url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = send_message_body(s.chat_id, asked.approval_id,
                                   telegram_message_text(asked.description, asked.explanation));
  auto sent = co_await client.send(std::move(request));
  std::string why;
  if (!sent) {
    why = sent.error().message();
  } else if (sent->status < 200 || sent->status > 299) {
    why = "HTTP " + std::to_string(sent->status);
  } else {
    co_return true;
  }
  std::cerr << telegram_send_failure(s.name, asked.approval_id, why, s.bot_token, s.url)
            << std::endl;
  co_return false;
}

// Whether this sender sends a request it received, and what it does once the
// chat has it.
using AdmitRequest = std::function<asio::awaitable<bool>(const events::ApprovalRequested&)>;
using AfterSent = std::function<asio::awaitable<void>(const events::ApprovalRequested&)>;

struct SendRules {
  // For the requests left before the sender started.
  AdmitRequest admit_backlog;
  // For those that arrive while it runs.
  AdmitRequest admit;
  AfterSent after_sent;
};

std::expected<std::shared_ptr<util::HttpClient>, util::HttpError> sender_client(
    const SenderSettings& s) {
  return util::HttpClient::create(util::HttpClientOptions{.connect_timeout = s.limits.connect,
                                                          .total_timeout = s.limits.total,
                                                          .max_body_bytes = s.limits.reply_bytes});
}

// Sends `asked` if `admit` lets it; false once the channel is stopping.
asio::awaitable<bool> send_unless_stopped(const SenderSettings& s, const util::HttpClient& client,
                                          const events::ApprovalRequested& asked,
                                          const AdmitRequest& admit, const AfterSent& after_sent,
                                          util::OneShot& stop) {
  using namespace asio::experimental::awaitable_operators;
  if (!co_await admit(asked)) co_return !stop.is_set();
  auto sent = co_await (send_one(s, client, asked) || stop.wait());
  if (sent.index() == 1) co_return false;
  if (std::get<0>(sent)) co_await after_sent(asked);
  co_return !stop.is_set();
}

asio::awaitable<void> telegram_send_approvals(SenderSettings s, events::Subscription requests,
                                              std::vector<events::ApprovalRequested> backlog,
                                              SendRules rules,
                                              std::shared_ptr<util::OneShot> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto client = sender_client(s);
  if (!client) co_return;
  for (const auto& asked : backlog) {
    if (!co_await send_unless_stopped(s, **client, asked, rules.admit_backlog, rules.after_sent,
                                      *stop)) {
      co_return;
    }
  }
  for (;;) {
    auto next = co_await (requests.recv() || stop->wait());
    if (next.index() == 1) co_return;
    auto& request = std::get<0>(next);
    if (!request) co_return;
    const auto* asked = (*request)->kind.get_if<events::ApprovalRequested>();
    if (asked == nullptr) continue;
    if (!co_await send_unless_stopped(s, **client, *asked, rules.admit, rules.after_sent, *stop)) {
      co_return;
    }
  }
}

// This process's own requests, but those its askers handed over: an asker
// that found no channel of this name running (it asked while this one waited
// for its address) left them to the hand-over sender, which sends each once.
asio::awaitable<void> telegram_send_own(SenderSettings s, events::EventBusPtr bus,
                                        events::Subscription requests,
                                        std::shared_ptr<util::OneShot> stop) {
  SendRules rules;
  rules.admit = [bus,
                 name = s.name](const events::ApprovalRequested& asked) -> asio::awaitable<bool> {
    auto handed = co_await bus->store()->is_handed_over(asked.approval_id, name);
    co_return !handed || !*handed;
  };
  rules.admit_backlog = rules.admit;
  rules.after_sent = [](const events::ApprovalRequested&) -> asio::awaitable<void> { co_return; };
  co_await telegram_send_approvals(std::move(s), std::move(requests), {}, std::move(rules),
                                   std::move(stop));
}

// The requests handed to `name` that never reached the chat and are still
// undecided (their askers wait).
asio::awaitable<std::vector<events::ApprovalRequested>> handed_backlog(events::EventBusPtr bus,
                                                                       std::string name) {
  std::vector<events::ApprovalRequested> backlog;
  auto ids = co_await bus->store()->handed_requests(name);
  if (!ids) co_return backlog;
  for (auto& id : *ids) {
    auto events = co_await bus->store()->read_approval_events(id);
    if (!events) continue;
    std::optional<events::ApprovalRequested> request;
    bool decided = false;
    for (const auto& event : *events) {
      const auto* asked = event.kind.get_if<events::ApprovalRequested>();
      if (asked != nullptr && asked->approval_id == id && asked->channel == name) request = *asked;
    }
    if (!request) continue;
    for (const auto& event : *events) {
      decided = decided || accepted_answer(event, id, request->stream_id).has_value();
    }
    if (!decided) backlog.push_back(std::move(*request));
  }
  co_return backlog;
}

// Sends the requests other processes (or this one, before its channel ran)
// handed to this channel's name, each by one process only. Those left from
// before are sent only once the ones nobody waits for any more are denied:
// a request of a run killed outright never reaches the chat.
asio::awaitable<void> telegram_send_handed(SenderSettings s, events::EventBusPtr bus,
                                           events::Subscription requests,
                                           std::shared_ptr<util::OneShot> stop) {
  (void)co_await deny_unawaited_approvals(bus, kStartupReplayTimeout);
  auto backlog = co_await handed_backlog(bus, s.name);
  auto take = [bus, name = s.name](events::store::HandedTake which) -> AdmitRequest {
    return [bus, name, which](const events::ApprovalRequested& asked) -> asio::awaitable<bool> {
      auto taken = co_await bus->store()->take_handed_request(asked.approval_id, name, which);
      co_return taken && *taken;
    };
  };
  SendRules rules;
  // This process holds the callback address, so whoever took one of these
  // before and did not send it has let the address go.
  rules.admit_backlog = take(events::store::HandedTake::Unsent);
  rules.admit = take(events::store::HandedTake::Untaken);
  // Recorded, so that a process taking the address after this one sends
  // again only what never reached the chat.
  rules.after_sent =
      [bus, name = s.name](const events::ApprovalRequested& asked) -> asio::awaitable<void> {
    (void)co_await bus->store()->note_handed_request_sent(asked.approval_id, name);
  };
  co_await telegram_send_approvals(std::move(s), std::move(requests), std::move(backlog),
                                   std::move(rules), std::move(stop));
}

asio::awaitable<void> serve_telegram_callbacks(std::shared_ptr<util::HttpServer> server,
                                               std::shared_ptr<util::OneShot> stop) {
  using namespace asio::experimental::awaitable_operators;
  co_await (server->serve() || stop->wait());
  server->stop();
}

// A channel that listens: its server, its two subscriptions and its name
// registered on the bus. Subscribed first, so a request this process asks
// while the name is being registered reaches one of the senders (the
// hand-over sender when its asker found no channel yet).
struct Listening {
  std::shared_ptr<util::HttpServer> server;
  events::Subscription own;
  events::Subscription handed;
  std::shared_ptr<void> presence;
};

Listening listen_on(std::shared_ptr<util::HttpServer> server, const events::EventBusPtr& bus,
                    const std::string& name) {
  auto addressed = [name](const events::Event& event) {
    const auto* asked = event.kind.get_if<events::ApprovalRequested>();
    return asked != nullptr && asked->channel == name;
  };
  Listening listening{std::move(server), bus->subscribe_own_where(addressed),
                      bus->subscribe_where(addressed), nullptr};
  listening.presence = bus->answer_as(name);
  return listening;
}

asio::awaitable<bool> pause_unless_stopped(std::shared_ptr<util::OneShot> stop,
                                           std::chrono::steady_clock::duration pause) {
  co_return !co_await stop->wait_for(pause);
}

// Serve's channel whose callback address another process holds (another
// serve, a `kavo run`): until then this process's askers hand their requests
// to the holder; once the address is free the channel runs here as if it had
// started with it, and sends what was handed over and never reached the chat.
asio::awaitable<void> listen_when_free(util::BindWait wait, events::EventBusPtr bus,
                                       SenderSettings sender, std::shared_ptr<util::OneShot> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto server = co_await util::bind_when_free(std::move(wait));
  if (!server) co_return;
  auto on = listen_on(std::move(server), bus, sender.name);
  co_await (serve_telegram_callbacks(on.server, stop) &&
            telegram_send_own(sender, bus, std::move(on.own), stop) &&
            telegram_send_handed(sender, bus, std::move(on.handed), stop));
}

}  // namespace

std::string telegram_send_failure(std::string_view name, std::string_view approval_id,
                                  std::string_view why, std::string_view bot_token,
                                  std::string_view url) {
  std::string text = util::redact_url_in(why, url);
  text = replace_all(std::move(text), bot_token, "***");
  return "kavo: telegram channel '" + std::string(name) + "' could not send approval " +
         std::string(approval_id) + ": " + text;
}

TelegramChannel::TelegramChannel(std::string name, TelegramChannelConfig config,
                                 TelegramSendLimits limits, BusyAddress busy)
    : name_(std::move(name)), config_(std::move(config)), limits_(limits), busy_(busy) {
  config_.name = name_;
}

asio::awaitable<std::expected<RunningChannel, std::string>> TelegramChannel::start(
    events::EventBusPtr bus) {
  auto address = util::parse_socket_address(config_.bind);
  if (!address)
    co_return std::unexpected("invalid bind '" + config_.bind + "': " + address.error());
  const bool has_secret = config_.secret_token && !config_.secret_token->empty();
  if (!has_secret && !address->is_loopback()) {
    co_return std::unexpected(
        "telegram approval channel refuses to bind non-loopback address " + address->to_string() +
        " without a `secret_token`: the callback endpoint would approve any pending action for "
        "anyone who can reach it. Set `secret_token` (Telegram's X-Telegram-Bot-Api-Secret-Token) "
        "or bind loopback behind a tunnel.");
  }
  auto state = std::make_shared<TelegramCallbackState>();
  state->name = name_;
  state->secret_token = has_secret ? config_.secret_token : std::nullopt;
  state->chat_id = config_.chat_id;
  state->bus = bus;
  std::vector<util::HttpRoute> routes;
  routes.push_back(
      {"POST", config_.callback_path,
       [state](util::HttpServerRequest request) -> asio::awaitable<util::HttpServerResponse> {
         const unsigned status =
             co_await telegram_callback(*state, request.headers, std::move(request.body));
         co_return util::HttpServerResponse{status, {}, {}};
       }});
  util::HttpServerOptions options;
  options.body_limit = kCallbackBodyLimit;
  auto executor = co_await asio::this_coro::executor;
  auto bind = [executor, address = *address, routes = std::move(routes), options] {
    return util::HttpServer::bind(executor, address, routes, options);
  };
  SenderSettings sender{name_, config_.bot_token, config_.chat_id,
                        config_.api_base_url + "/bot" + config_.bot_token + "/sendMessage",
                        limits_};
  auto server = bind();
  if (!server) {
    const std::string shown = address->to_string();
    if (busy_ != BusyAddress::Wait ||
        !util::address_in_use(util::bind_reason(server.error(), shown))) {
      co_return std::unexpected(std::move(server.error()));
    }
    const std::string label = "approval channel '" +
                              util::escape_controls(name_, util::Newline::Replace) + "' (telegram)";
    RunningChannel waiting{name_,
                           {},
                           std::nullopt,
                           nullptr,
                           "kavo: " + label + " " + util::waiting_notice(server.error())};
    waiting.tasks.push_back(spawn_channel_task(executor, [&](std::shared_ptr<util::OneShot> stop) {
      util::BindWait wait{
          .bind = std::move(bind),
          .pause =
              [stop](std::chrono::steady_clock::duration pause) {
                return pause_unless_stopped(stop, pause);
              },
          .label = label,
          .shown = shown,
          .failure =
              [shown](const std::string& why) { return "failed to bind " + shown + ": " + why; },
      };
      return listen_when_free(std::move(wait), bus, std::move(sender), std::move(stop));
    }));
    co_return waiting;
  }

  // Subscribed now, so a request published right after the start is sent.
  // Another process's requests are its own channel's to send, unless it runs
  // none of this name and handed them over.
  auto on = listen_on(std::move(*server), bus, name_);
  RunningChannel running{
      name_, {}, on.server->local_address().to_string(), std::move(on.presence), std::nullopt};
  SenderSettings handed_sender = sender;
  running.tasks.push_back(spawn_channel_task(executor, [&](std::shared_ptr<util::OneShot> stop) {
    return serve_telegram_callbacks(on.server, std::move(stop));
  }));
  running.tasks.push_back(spawn_channel_task(executor, [&](std::shared_ptr<util::OneShot> stop) {
    return telegram_send_own(std::move(sender), bus, std::move(on.own), std::move(stop));
  }));
  running.tasks.push_back(spawn_channel_task(executor, [&](std::shared_ptr<util::OneShot> stop) {
    return telegram_send_handed(std::move(handed_sender), bus, std::move(on.handed),
                                std::move(stop));
  }));
  co_return running;
}

std::expected<ApprovalChannelPtr, std::string> TelegramChannelFactory::build(
    std::string name, util::YamlValue entry) const {
  auto config = read_telegram_channel_config(entry);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::make_unique<TelegramChannel>(std::move(name), std::move(*config), limits_, busy_);
}

}  // namespace kavo::approval
