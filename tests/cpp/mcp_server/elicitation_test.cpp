// Approvals decided by the MCP client through elicitation.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "approval/answer_rule.hpp"
#include "mcp_server/elicitation.hpp"
#include "runtime/runtime_fixture.hpp"
#include "store/refusing_log.hpp"
#include "util/json/value_text.hpp"

namespace kavo::mcp_server {
namespace {

// What the client does with the elicitation request.
struct ClientReply {
  // Silent makes decide() leave the client side alone and shorten its wait for a decision; the
  // other two kinds become the delivered outcome.
  enum Kind { Result, Error, Silent } kind = Result;
  nlohmann::json result;
  std::string error;

  static ClientReply ok(nlohmann::json result) { return {Result, std::move(result), {}}; }
  static ClientReply fail(std::string error) { return {Error, nullptr, std::move(error)}; }
  static ClientReply silent() { return {Silent, nullptr, {}}; }
};

// Plays both ends of an approval: decide() publishes the request on the bus, answers as the client
// would, and picks the resulting decision from the same bus. The elicitation channel under test
// runs in between on async_.
class ElicitationTest : public runtime::testing::StoreBusFixture {
 protected:
  struct Decision {
    std::string kind;  // "granted" / "denied"
    std::optional<std::string> reason;
    std::string decided_by;
    bool accepted = false;  // taken by the exchange's answer rule
  };

  // Publishes one approval request addressed to `channel` and returns the
  // decision event (none when nothing came), answering the client side with `reply`.
  std::optional<Decision> decide(std::shared_ptr<ClientLink> link, OutboundReceiver* client,
                                 std::string channel, ClientReply reply,
                                 std::optional<std::string> explanation = std::nullopt,
                                 std::vector<std::string>* sent = nullptr) {
    // A fresh correlation id per call keeps events of earlier cases out of this subscription.
    auto correlation = util::Uuid::new_v4();
    // The subscription must exist before the request is published, or a fast decision could be
    // missed.
    auto answers = bus_->subscribe_correlation(correlation);
    // An approval takes one decision: each case asks one of its own.
    const std::string approval_id = util::Uuid::new_v4().to_string();
    auto request = events::Event::create(
        "run-1", events::ApprovalRequested{approval_id, "run-1", "run rm", explanation, channel},
        "orchestrator");
    request.correlation_id = correlation;
    EXPECT_TRUE(async_.block_on(bus_->publish(request)).has_value());
    // A null client means that nobody reads the outgoing messages; tests pass it when the decision
    // has to come without an answer.
    if (client && reply.kind != ClientReply::Silent) {
      // Messages other than a server request are skipped, and a closed channel ends the loop
      // without an answer.
      for (;;) {
        auto message = client->recv_blocking();
        if (!message) break;
        if (auto* asked = std::get_if<ServerRequest>(&*message)) {
          if (sent) sent->push_back(util::json_value_text(asked->params));
          // Both branches name LinkOutcome because the conditional operator needs a common type,
          // and a JSON value and an unexpected string have none.
          LinkOutcome outcome = reply.kind == ClientReply::Result
                                    ? LinkOutcome(reply.result)
                                    : LinkOutcome(std::unexpected(reply.error));
          // The answer uses the id of the request just received, which is what the link matches it
          // by.
          async_.block_on(link->deliver_response(asked->id, std::move(outcome)));
          break;
        }
      }
    }
    // The limit applies to each event, not to the whole loop. A silent case expects nothing and
    // gives up after 1 second; the others allow 10.
    for (;;) {
      auto event = answers.recv_blocking_for(
          std::chrono::seconds(reply.kind == ClientReply::Silent ? 1 : 10));
      if (!event) return std::nullopt;
      const auto& e = **event;
      // The published request carries the same correlation id and so comes back on this
      // subscription too.
      if (e.kind.get_if<events::ApprovalRequested>()) continue;
      Decision d;
      if (const auto* g = e.kind.get_if<events::ApprovalGranted>()) {
        d = {"granted", g->reason, g->decided_by};
      } else if (const auto* n = e.kind.get_if<events::ApprovalDenied>()) {
        d = {"denied", n->reason, n->decided_by};
      } else {
        continue;
      }
      // The decision is also put through the answer rule with this approval and run, so a test can
      // tell that the event would count and not merely that one was published.
      d.accepted = approval::accepted_answer(e, approval_id, "run-1").has_value();
      return d;
    }
  }

  // The channel's coroutines run on these threads while the test's own thread blocks in decide().
  util::MultiThreadRuntime async_{2};
};

// Only accept with the decision "approve" grants. Decline, cancel, missing content and a decision
// of the wrong type all deny without a reason, while a client error denies with its text after
// "elicitation_failed: ".
TEST_F(ElicitationTest, TheClientsAnswerDecides) {
  auto channel = make_outbound_channel();
  auto link = std::make_shared<ClientLink>(channel.sender);
  // The capability has to be recorded before a request comes in; without it the channel denies
  // without asking, as the next test shows.
  link->set_client_elicitation(true);
  auto started = start_elicitation_channel("mcp_elicitation", link, bus_, async_.executor());
  const auto accept = [](nlohmann::json content) {
    return nlohmann::json{{"action", "accept"}, {"content", std::move(content)}};
  };
  struct Case {
    const char* name;
    ClientReply reply;
    std::string kind;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"approve", ClientReply::ok(accept({{"decision", "approve"}})), "granted", std::nullopt},
      {"deny", ClientReply::ok(accept({{"decision", "deny"}})), "denied", std::nullopt},
      {"decline", ClientReply::ok({{"action", "decline"}}), "denied", std::nullopt},
      {"cancel", ClientReply::ok({{"action", "cancel"}}), "denied", std::nullopt},
      {"accept without content", ClientReply::ok({{"action", "accept"}}), "denied", std::nullopt},
      {"decision 1", ClientReply::ok(accept({{"decision", 1}})), "denied", std::nullopt},
      {"error message", ClientReply::fail("m"), "denied", "elicitation_failed: m"},
      {"error without text", ClientReply::fail("client error"), "denied",
       "elicitation_failed: client error"},
  };
  // One channel and one link serve all cases in turn, so each must be decided before the next is
  // published.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decided = decide(link, &channel.receiver, "mcp_elicitation", c.reply);
    ASSERT_TRUE(decided.has_value());
    EXPECT_EQ(decided->kind, c.kind);
    EXPECT_EQ(decided->reason, c.reason);
    EXPECT_EQ(decided->decided_by, "mcp_elicitation:mcp_elicitation");
    EXPECT_TRUE(decided->accepted);
  }
  // Another channel's request is not this channel's to answer.
  EXPECT_FALSE(decide(link, nullptr, "terminal", ClientReply::silent()).has_value());
  // The writer is gone: the request cannot be sent.
  channel.receiver.stop();
  // With no client passed, the reply is never delivered; its kind only selects the longer wait.
  // The denial comes from the failed send.
  auto closed = decide(link, nullptr, "mcp_elicitation", ClientReply::ok(nullptr));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->reason, "elicitation_failed: mcp client link closed");
}

TEST_F(ElicitationTest, NoCapabilityDeniesWithoutAsking) {
  // A flag never set and a flag set to false must behave alike: both deny.
  for (std::optional<bool> flag : {std::optional<bool>(), std::optional<bool>(false)}) {
    auto channel = make_outbound_channel();
    auto link = std::make_shared<ClientLink>(channel.sender);
    if (flag) link->set_client_elicitation(*flag);
    auto started = start_elicitation_channel("mcp_elicitation", link, bus_, async_.executor());
    // Nobody reads the client side here, so a decision can only come from the channel itself.
    auto decided = decide(link, nullptr, "mcp_elicitation", ClientReply::ok(nullptr));
    ASSERT_TRUE(decided.has_value());
    EXPECT_EQ(decided->kind, "denied");
    EXPECT_EQ(decided->reason, "client_no_elicitation");
    // Nothing went to the client: the next request is the link's first.
    (void)util::spawn(async_.executor(),
                      [](std::shared_ptr<ClientLink> l) -> asio::awaitable<void> {
                        (void)co_await l->request("ping", nullptr);
                      }(link));
    auto first = channel.receiver.recv_blocking();
    ASSERT_TRUE(first.has_value());
    // Ids count up from 0 for each link, so this id would be higher if the approval had sent a
    // request.
    EXPECT_EQ(std::get<ServerRequest>(*first).id, "kavo-srv-0");
    // The ping gets no answer; dropping it ends the wait of the spawned coroutine before the next
    // round.
    async_.block_on(link->drop_pending());
  }
}

// The client's answer while another process keeps the log locked waits for
// the lock, and then decides.
TEST_F(ElicitationTest, AnAnswerMetByALockedLogLandsOnceTheLockGoes) {
  using events::store::testing::RefusingLog;
  // The wrapper refuses the first three attempts to store ApprovalGranted with a busy error and
  // sits in front of the fixture's store.
  auto refusing = std::make_shared<RefusingLog>(store_, std::set<std::string>{"ApprovalGranted"},
                                                RefusingLog::busy(), 3);
  // The bus is replaced before the channel starts and before decide() subscribes, so that both use
  // the refusing log.
  bus_ = std::make_shared<events::EventBus>(refusing);
  auto channel = make_outbound_channel();
  auto link = std::make_shared<ClientLink>(channel.sender);
  link->set_client_elicitation(true);
  auto started = start_elicitation_channel("mcp_elicitation", link, bus_, async_.executor());
  auto decided =
      decide(link, &channel.receiver, "mcp_elicitation",
             ClientReply::ok({{"action", "accept"}, {"content", {{"decision", "approve"}}}}));
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(decided->kind, "granted");
  EXPECT_TRUE(decided->accepted);
  // Three refused attempts and the one that succeeded make four.
  EXPECT_EQ(refusing->tries("ApprovalGranted"), 4);
}

TEST(ElicitationParams, MessageWithAndWithoutExplanation) {
  // Without an explanation the message is the action alone; with one, a blank line and "Reason: "
  // follow it. The schema's keys come out sorted.
  EXPECT_EQ(
      util::json_value_text(elicitation_params("run rm", std::nullopt)),
      R"({"message":"run rm","requestedSchema":{"properties":{"decision":{"description":"Approve or deny the requested action","enum":["approve","deny"],"type":"string"}},"required":["decision"],"type":"object"}})");
  EXPECT_EQ(elicitation_params("run rm", "cleanup").at("message"), "run rm\n\nReason: cleanup");
}

}  // namespace
}  // namespace kavo::mcp_server
