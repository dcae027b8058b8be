/*
 * Pairs requests the server sends to its client with the answers that come back. request() parks a
 * PendingReply under a fresh id, sends the message and suspends; deliver_response() takes the
 * reply out by id and completes it, while the dropping paths complete it with an error. The waiter
 * and the map share ownership of a reply, so either may let go first.
 */
#include "mcp_server/link.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "util/async/oneshot.hpp"

namespace kavo::mcp_server {

// One waiting request: completed once with an outcome, or dropped.
class PendingReply {
 public:
  void complete(LinkOutcome outcome) {
    {
      std::lock_guard lock(mutex_);
      // The first outcome wins, so an answer and a drop that race cannot overwrite each other.
      if (outcome_) return;
      outcome_ = std::move(outcome);
    }
    // Set only after the outcome is stored, because wait() dereferences it without a check.
    done_.set();
  }

  asio::awaitable<LinkOutcome> wait() {
    co_await done_.wait();
    std::lock_guard lock(mutex_);
    // The outcome is moved out, so a reply can serve one waiter only.
    co_return std::move(*outcome_);
  }

 private:
  std::mutex mutex_;
  std::optional<LinkOutcome> outcome_;
  util::OneShot done_;
};

ClientLink::ClientLink(OutboundSender outbound) : outbound_(std::move(outbound)) {}

ClientLink::~ClientLink() {
  // No lock is taken, as a destructor cannot co_await; no other call may be working on the map by
  // now.
  for (auto& [id, reply] : pending_) reply->complete(std::unexpected(std::string(kLinkDropped)));
}

asio::awaitable<LinkOutcome> ClientLink::request(std::string method, nlohmann::json params) {
  const std::uint64_t n = next_id_.fetch_add(1);
  std::string id = "kavo-srv-" + std::to_string(n);
  auto reply = std::make_shared<PendingReply>();
  {
    auto guard = co_await pending_mutex_.lock();
    // Read under the mutex that close_requests() sets it under, so a request is either refused
    // here or already in the map when that call empties it.
    if (requests_closed_) co_return std::unexpected(std::string(kLinkDropped));
    // Registered before sending; otherwise a quick answer could find no entry and be discarded.
    auto [slot, inserted] = pending_.try_emplace(id, reply);
    if (!inserted) {
      // Only a wrapped counter can repeat an id; the older waiter gives up.
      slot->second->complete(std::unexpected(std::string(kLinkDropped)));
      slot->second = reply;
    }
  }
  if (!outbound_.send(ServerRequest{id, std::move(method), std::move(params)})) {
    auto guard = co_await pending_mutex_.lock();
    // Nothing was sent, so no answer would ever remove this entry.
    pending_.erase(id);
    co_return std::unexpected(std::string(kLinkClosed));
  }
  co_return co_await reply->wait();
}

asio::awaitable<void> ClientLink::deliver_response(nlohmann::json id, LinkOutcome outcome) {
  if (!id.is_string()) co_return;
  std::shared_ptr<PendingReply> reply;
  {
    auto guard = co_await pending_mutex_.lock();
    auto found = pending_.find(id.get_ref<const std::string&>());
    if (found == pending_.end()) co_return;
    reply = std::move(found->second);
    pending_.erase(found);
  }
  reply->complete(std::move(outcome));
}

asio::awaitable<void> ClientLink::drop_pending() {
  std::map<std::string, std::shared_ptr<PendingReply>> dropped;
  {
    auto guard = co_await pending_mutex_.lock();
    // Swapped out so that replies are completed without holding the mutex. Requests made
    // afterwards are still accepted unless close_requests() has set its flag.
    dropped.swap(pending_);
  }
  for (auto& [id, reply] : dropped) reply->complete(std::unexpected(std::string(kLinkDropped)));
}

asio::awaitable<void> ClientLink::close_requests() {
  {
    auto guard = co_await pending_mutex_.lock();
    // The flag goes first: dropping before setting it would let a request slip in between and wait
    // with nobody to answer.
    requests_closed_ = true;
  }
  co_await drop_pending();
}

void ClientLink::set_client_elicitation(bool declared) {
  int unset = -1;
  // The exchange succeeds only from -1, which makes the first call the lasting one.
  client_elicitation_.compare_exchange_strong(unset, declared ? 1 : 0);
}

std::optional<bool> ClientLink::client_elicitation() const {
  const int value = client_elicitation_.load();
  if (value < 0) return std::nullopt;
  return value == 1;
}

LinkOutcome client_response_outcome(const nlohmann::json& response) {
  // `error` wins over `result` even when it is null, giving "client error". A response with
  // neither counts as a success holding null.
  if (auto error = response.find("error"); error != response.end()) {
    if (error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string())
        return std::unexpected(message->get<std::string>());
    }
    return std::unexpected(std::string("client error"));
  }
  auto result = response.find("result");
  return result == response.end() ? nlohmann::json(nullptr) : *result;
}

}  // namespace kavo::mcp_server
