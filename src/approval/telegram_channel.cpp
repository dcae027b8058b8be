#include "approval/telegram_channel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <iostream>
#include <optional>
#include <vector>

#include "approval/answer_rule.hpp"
#include "approval/telegram_callback.hpp"
#include "approval/telegram_message.hpp"
#include "util/http/url_redact.hpp"
#include "util/http_server/http_server.hpp"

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

asio::awaitable<void> send_one(const SenderSettings& s, const util::HttpClient& client,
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
    co_return;
  }
  std::cerr << telegram_send_failure(s.name, asked.approval_id, why, s.bot_token, s.url)
            << std::endl;
}

// Whether this sender sends a request it received: its own process's always;
// another process's only once it took the request's hand-over.
using AdmitRequest = std::function<asio::awaitable<bool>(const events::ApprovalRequested&)>;

std::expected<std::shared_ptr<util::HttpClient>, util::HttpError> sender_client(
    const SenderSettings& s) {
  return util::HttpClient::create(util::HttpClientOptions{.connect_timeout = s.limits.connect,
                                                          .total_timeout = s.limits.total,
                                                          .max_body_bytes = s.limits.reply_bytes});
}

// Sends `asked`; false once the channel is stopping.
asio::awaitable<bool> send_unless_stopped(const SenderSettings& s, const util::HttpClient& client,
                                          const events::ApprovalRequested& asked,
                                          util::OneShot& stop) {
  using namespace asio::experimental::awaitable_operators;
  co_await (send_one(s, client, asked) || stop.wait());
  co_return !stop.is_set();
}

asio::awaitable<void> telegram_send_approvals(SenderSettings s, events::Subscription requests,
                                              std::vector<events::ApprovalRequested> backlog,
                                              AdmitRequest admit,
                                              std::shared_ptr<util::OneShot> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto client = sender_client(s);
  if (!client) co_return;
  for (const auto& asked : backlog) {
    if (!co_await admit(asked)) continue;
    if (!co_await send_unless_stopped(s, **client, asked, *stop)) co_return;
  }
  for (;;) {
    auto next = co_await (requests.recv() || stop->wait());
    if (next.index() == 1) co_return;
    auto& request = std::get<0>(next);
    if (!request) co_return;
    const auto* asked = (*request)->kind.get_if<events::ApprovalRequested>();
    if (asked == nullptr || !co_await admit(*asked)) continue;
    if (!co_await send_unless_stopped(s, **client, *asked, *stop)) co_return;
  }
}

// The requests handed to `name` before this channel started that are in the
// log and still undecided (their askers wait, or the replay will judge them).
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

// Sends the requests other processes handed to this channel's name, each by
// one process only.
asio::awaitable<void> telegram_send_handed(SenderSettings s, events::EventBusPtr bus,
                                           events::Subscription requests,
                                           std::shared_ptr<util::OneShot> stop) {
  auto backlog = co_await handed_backlog(bus, s.name);
  AdmitRequest take = [bus, name = s.name](
                          const events::ApprovalRequested& asked) -> asio::awaitable<bool> {
    auto taken = co_await bus->store()->take_handed_request(asked.approval_id, name);
    co_return taken && *taken;
  };
  co_await telegram_send_approvals(std::move(s), std::move(requests), std::move(backlog),
                                   std::move(take), std::move(stop));
}

asio::awaitable<void> serve_telegram_callbacks(std::shared_ptr<util::HttpServer> server,
                                               std::shared_ptr<util::OneShot> stop) {
  using namespace asio::experimental::awaitable_operators;
  co_await (server->serve() || stop->wait());
  server->stop();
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
                                 TelegramSendLimits limits)
    : name_(std::move(name)), config_(std::move(config)), limits_(limits) {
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
  auto server = util::HttpServer::bind(executor, *address, std::move(routes), options);
  if (!server) co_return std::unexpected(std::move(server.error()));

  // Subscribed now, so a request published right after the start is sent.
  // Another process's requests are its own channel's to send, unless it runs
  // none of this name and handed them over.
  auto addressed = [name = name_](const events::Event& event) {
    const auto* asked = event.kind.get_if<events::ApprovalRequested>();
    return asked != nullptr && asked->channel == name;
  };
  auto requests = bus->subscribe_own_where(addressed);
  auto handed = bus->subscribe_where(addressed);
  SenderSettings sender{name_, config_.bot_token, config_.chat_id,
                        config_.api_base_url + "/bot" + config_.bot_token + "/sendMessage",
                        limits_};
  SenderSettings handed_sender = sender;
  RunningChannel running{name_, {}, (*server)->local_address().to_string(),
                         bus->answer_as(name_)};
  running.tasks.push_back(spawn_channel_task(executor, [&](std::shared_ptr<util::OneShot> stop) {
    return serve_telegram_callbacks(*server, std::move(stop));
  }));
  running.tasks.push_back(spawn_channel_task(executor, [&](std::shared_ptr<util::OneShot> stop) {
    AdmitRequest own = [](const events::ApprovalRequested&) -> asio::awaitable<bool> {
      co_return true;
    };
    return telegram_send_approvals(std::move(sender), std::move(requests), {}, std::move(own),
                                   std::move(stop));
  }));
  running.tasks.push_back(spawn_channel_task(executor, [&](std::shared_ptr<util::OneShot> stop) {
    return telegram_send_handed(std::move(handed_sender), bus, std::move(handed),
                                std::move(stop));
  }));
  co_return running;
}

std::expected<ApprovalChannelPtr, std::string> TelegramChannelFactory::build(
    std::string name, util::YamlValue entry) const {
  auto config = read_telegram_channel_config(entry);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::make_unique<TelegramChannel>(std::move(name), std::move(*config), limits_);
}

}  // namespace kavo::approval
