// The server's requests to its client: ids, delivery of answers, and the two
// ways a request ends without one.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "mcp_server/link.hpp"
#include "util/async/runtime.hpp"

namespace kavo::mcp_server {
namespace {

// Requests run as coroutines on async_, while the test's thread acts as the writer, reading from
// channel_, and as the client, delivering answers to link_.
class ClientLinkTest : public ::testing::Test {
 protected:
  ClientLinkTest() : channel_(make_outbound_channel()) {
    link_ = std::make_shared<ClientLink>(channel_.sender);
  }

  // Starts a request; its outcome lands in the returned slot.
  std::shared_ptr<std::optional<LinkOutcome>> start_request(std::string method) {
    // The slot is shared because the coroutine may finish after the test has let go of it. It
    // stays empty until the request ends, so an error outcome differs from no outcome yet.
    auto slot = std::make_shared<std::optional<LinkOutcome>>();
    util::spawn(async_.executor(),
                [](std::shared_ptr<ClientLink> link, std::string method,
                   std::shared_ptr<std::optional<LinkOutcome>> slot) -> asio::awaitable<void> {
                  *slot = co_await link->request(std::move(method), {{"k", 1}});
                }(link_, std::move(method), slot));
    return slot;
  }

  // The id of the next server request on the channel.
  std::string next_request_id() {
    // Blocks until a request is out. Calling it between two starts also fixes which request gets
    // which id.
    auto message = channel_.receiver.recv_blocking();
    EXPECT_TRUE(message.has_value());
    const auto* request = message ? std::get_if<ServerRequest>(&*message) : nullptr;
    EXPECT_NE(request, nullptr);
    return request ? request->id : "";
  }

  void deliver(nlohmann::json id, LinkOutcome outcome) {
    async_.block_on(link_->deliver_response(std::move(id), std::move(outcome)));
  }

  static void await_outcome(const std::shared_ptr<std::optional<LinkOutcome>>& slot) {
    // Waits at most 500 times 10 ms, about 5 seconds, and then returns without a failure, so
    // callers check the slot themselves.
    for (int i = 0; i < 500 && !slot->has_value(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  util::MultiThreadRuntime async_{2};
  OutboundChannel channel_;
  std::shared_ptr<ClientLink> link_;
};

TEST_F(ClientLinkTest, IdsCountFromZeroAndOnlyTheTextIdDeliversOnce) {
  auto first = start_request("elicitation/create");
  EXPECT_EQ(next_request_id(), "kavo-srv-0");
  auto second = start_request("elicitation/create");
  EXPECT_EQ(next_request_id(), "kavo-srv-1");

  // The number 0 doesn't stand for "kavo-srv-0". Nothing is waiting under it, and the first slot
  // is still empty below.
  deliver(0, nlohmann::json("number id"));
  // Answers may arrive in a different order from the requests; the id alone picks the waiting one.
  deliver("kavo-srv-1", nlohmann::json("second"));
  await_outcome(second);
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(**second, LinkOutcome(nlohmann::json("second")));
  EXPECT_FALSE(first->has_value());

  deliver("kavo-srv-0", std::unexpected(std::string("")));
  // The first delivery used up the id, so this one is ignored and the empty error text stays the
  // outcome.
  deliver("kavo-srv-0", nlohmann::json("too late"));
  await_outcome(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, LinkOutcome(std::unexpected(std::string(""))));
}

TEST_F(ClientLinkTest, AGoneWriterAndADroppedWaitHaveTheirOwnTexts) {
  auto waiting = start_request("a");
  // Reading the request first makes sure it was sent before the drop; otherwise this could test a
  // request that hadn't started.
  EXPECT_EQ(next_request_id(), "kavo-srv-0");
  async_.block_on(link_->drop_pending());
  await_outcome(waiting);
  EXPECT_EQ(*waiting, LinkOutcome(std::unexpected(std::string(kLinkDropped))));

  // With the receiver stopped the send itself fails, which gives the closed text instead of the
  // dropped one.
  channel_.receiver.stop();
  auto refused = start_request("b");
  await_outcome(refused);
  EXPECT_EQ(*refused, LinkOutcome(std::unexpected(std::string(kLinkClosed))));
}

TEST_F(ClientLinkTest, ClosedRequestsAreGivenUpNowAndLaterWithoutReachingTheClient) {
  auto waiting = start_request("a");
  EXPECT_EQ(next_request_id(), "kavo-srv-0");
  // Closing ends the waiting request with the dropped text, and later requests get that same text
  // although the channel still works.
  async_.block_on(link_->close_requests());
  await_outcome(waiting);
  EXPECT_EQ(*waiting, LinkOutcome(std::unexpected(std::string(kLinkDropped))));

  auto later = start_request("b");
  await_outcome(later);
  EXPECT_EQ(*later, LinkOutcome(std::unexpected(std::string(kLinkDropped))));
  // Nothing more was sent: the next message out is this ping of the test's own.
  ASSERT_TRUE(link_->sender().send(ServerRequest{"probe", "ping", nullptr}));
  // Had request "b" been sent, its id would come out here before "probe".
  EXPECT_EQ(next_request_id(), "probe");
}

TEST(ClientResponseOutcome, ErrorTextsAndResults) {
  struct Case {
    nlohmann::json response;
    LinkOutcome outcome;
  };
  // An error wins over a result in the same response. Its message is used if it is a string, even
  // an empty one; otherwise the text is "client error". With neither error nor result the outcome
  // is a null result.
  const std::vector<Case> cases = {
      {{{"id", "x"}, {"error", "boom"}}, std::unexpected(std::string("client error"))},
      {{{"id", "x"}, {"error", {{"message", ""}}}}, std::unexpected(std::string(""))},
      {{{"id", "x"}, {"error", {{"message", 5}}}}, std::unexpected(std::string("client error"))},
      {{{"id", "x"}, {"error", {{"message", "m"}}}, {"result", 1}},
       std::unexpected(std::string("m"))},
      {{{"id", "x"}, {"result", {{"a", 1}}}}, nlohmann::json{{"a", 1}}},
      {{{"id", "x"}}, nlohmann::json(nullptr)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client_response_outcome(c.response), c.outcome) << c.response;
}

}  // namespace
}  // namespace kavo::mcp_server
