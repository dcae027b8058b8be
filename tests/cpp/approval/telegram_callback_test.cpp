/*
 * Drives the Telegram callback handler with hand-built request bodies and headers, and checks the
 * HTTP status and the answers left in the log. The fixture stores one request for the handler's
 * own channel and one for another, then points the handler at a bus over a FaultyStore. A press
 * goes from press() through call() to the handler, and answers() reads back what was decided.
 * Later tests add forged answers, failing or locked storage, and presses racing on several
 * threads.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "approval/telegram_callback.hpp"
#include "channel_fixture.hpp"
#include "faulty_store.hpp"
#include "store/refusing_log.hpp"

namespace kavo::approval {
namespace {

using namespace testing;
using events::Event;

// Joins the text without escaping, so callers pass JSON-ready parts. The chat is inserted bare:
// -100 becomes a number, while a value with its own quotes becomes a string. Without a user the
// "from" object is left out altogether.
std::string press(const std::string& data, std::optional<std::string> user = "ann",
                  std::string chat = "-100") {
  std::string from = user ? ",\"from\":{\"username\":\"" + *user + "\"}" : "";
  return "{\"update_id\":1,\"callback_query\":{\"data\":\"" + data + "\"" + from +
         ",\"message\":{\"chat\":{\"id\":" + chat + "}}}}";
}

// The charset parameter is there on purpose: the handler has to accept the media type with
// parameters after it.
std::vector<util::HttpHeader> json_headers(std::vector<util::HttpHeader> extra = {}) {
  std::vector<util::HttpHeader> headers{{"Content-Type", "application/json; charset=utf-8"}};
  for (auto& h : extra) headers.push_back(std::move(h));
  return headers;
}

// Leaves secret_token unset, so tests that do not set it can press without the secret header.
class TelegramCallbackTest : public ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    faulty_ = std::make_shared<FaultyStore>(store_);
    bus_ = std::make_shared<events::EventBus>(faulty_);
    // Must equal the channel of "a1" below. "other" belongs to "ops" and must stay out of reach
    // for this handler.
    state_.name = "tg";
    state_.chat_id = -100;
    state_.bus = bus_;
    store(approval_request("a1", "tg"));
    store(approval_request("other", "ops"));
  }

  unsigned call(std::string body, std::vector<util::HttpHeader> headers) {
    return run(telegram_callback(state_, headers, std::move(body)));
  }

  // Takes grants and denials from any source, so a forged answer written by a test is counted too.
  std::vector<Event> answers() {
    std::vector<Event> out;
    for (auto& e : log()) {
      if (e.kind.is<events::ApprovalGranted>() || e.kind.is<events::ApprovalDenied>()) {
        out.push_back(e);
      }
    }
    return out;
  }

  TelegramCallbackState state_;
  std::shared_ptr<FaultyStore> faulty_;
};

// Rows share one store and none may decide anything, so a single check after the loop covers them.
// Rows about one fault keep the rest of the request valid, so the status can be traced to that
// fault.
TEST_F(TelegramCallbackTest, StatusTable) {
  state_.secret_token = "s3cret";
  const util::HttpHeader good{"X-Telegram-Bot-Api-Secret-Token", "s3cret"};
  struct Case {
    const char* what;
    std::string body;
    std::vector<util::HttpHeader> headers;
    unsigned status;
  };
  // Requests that fail on form or secret get a 4xx status. A readable update that is no usable
  // press for this chat gets 200 and is ignored, while a proper press for an id this channel does
  // not have gets 404.
  const Case cases[] = {
      {"no media type", press("a1:approve"), {good}, 415},
      {"text media type", press("a1:approve"), {{"Content-Type", "text/plain"}, good}, 415},
      {"not JSON", "{", json_headers({good}), 400},
      {"not UTF-8", "\"\xff\"", json_headers({good}), 400},
      {"nested too deep", std::string(65, '[') + std::string(65, ']'), json_headers({good}), 422},
      {"no secret", press("a1:approve"), json_headers(), 401},
      {"wrong secret", press("a1:approve"), json_headers({{good.name, "s3creT"}}), 401},
      {"secret with a control byte", press("a1:approve"), json_headers({{good.name, "s3cret\x01"}}),
       401},
      {"secret twice", press("a1:approve"), json_headers({good, good}), 401},
      {"not an object", "[1]", json_headers({good}), 200},
      {"no callback_query", "{\"message\":{}}", json_headers({good}), 200},
      {"data not text", "{\"callback_query\":{\"data\":5}}", json_headers({good}), 200},
      {"no colon", press("a1approve"), json_headers({good}), 200},
      {"two colons", press("a1:approve:x"), json_headers({good}), 200},
      {"another chat", press("a1:approve", "ann", "-101"), json_headers({good}), 200},
      {"chat id as text", press("a1:approve", "ann", "\"-100\""), json_headers({good}), 200},
      {"unknown id", press("nope:approve"), json_headers({good}), 404},
      {"another channel's request", press("other:approve"), json_headers({good}), 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.body, c.headers), c.status) << c.what;
  }
  // Covers the 200 rows as well: the status alone would not show whether a press was ignored or
  // decided.
  EXPECT_TRUE(answers().empty());
}

TEST_F(TelegramCallbackTest, APressAnswersOnceWithTheRequestsIds) {
  // Without a user the decision is recorded as by "telegram"; with one the name is added, as in
  // "telegram:ann".
  EXPECT_EQ(call(press("a1:deny", std::nullopt), json_headers()), 200u);
  // The opposite choice comes too late: it still gets 200, but the denial stays the one answer in
  // the log.
  EXPECT_EQ(call(press("a1:approve"), json_headers()), 200u);  // already decided
  auto all = answers();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, events::EventKind(events::ApprovalDenied{"a1", "pipeline-p-1", "telegram",
                                                                  std::nullopt}));
  EXPECT_EQ(all[0].source, "approval_channel");
  EXPECT_TRUE(all[0].correlation_id.has_value());
}

// A forged answer does not block a genuine press; a failing store answers 500.
TEST_F(TelegramCallbackTest, ForgedAnswersDoNotCountAndFailuresAre500) {
  // Id and payload stream match the request; just the source is wrong, and that must be enough to
  // discount it.
  Event forged = Event::create(
      "pipeline-p-1", events::ApprovalGranted{"a1", "pipeline-p-1", "x", std::nullopt}, "intruder");
  // Goes to the real store directly, so the fault switches play no part.
  store(forged);
  faulty_->fail_answers = true;
  EXPECT_EQ(call(press("a1:approve"), json_headers()), 500u);
  faulty_->fail_answers = false;
  // The write path works again here, so this 500 comes from a failed read.
  faulty_->fail_reads = true;
  EXPECT_EQ(call(press("a1:approve"), json_headers()), 500u);
  faulty_->fail_reads = false;
  // Neither failed press may have left the request decided, or this one would add no answer.
  EXPECT_EQ(call(press("a1:approve"), json_headers()), 200u);
  auto all = answers();
  // The forged grant stands first in the log and the genuine one second.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].source, "approval_channel");
  EXPECT_EQ(std::get<events::ApprovalGranted>(all[1].kind.payload()).decided_by, "telegram:ann");
}

// A press while another process keeps the log locked waits for the lock and
// decides; it is not answered 500 for a lock that goes.
TEST_F(TelegramCallbackTest, APressMetByALockedLogDecidesOnceTheLockGoes) {
  using events::store::testing::RefusingLog;
  // Refuses the grant three times as busy and then lets it through, so four tries are expected
  // below. It wraps store_, which leaves the FaultyStore out of this test.
  auto refusing = std::make_shared<RefusingLog>(store_, std::set<std::string>{"ApprovalGranted"},
                                                RefusingLog::busy(), 3);
  // The handler uses the bus in state_, so replacing bus_ alone would change nothing.
  state_.bus = std::make_shared<events::EventBus>(refusing);
  EXPECT_EQ(call(press("a1:approve"), json_headers()), 200u);
  EXPECT_EQ(refusing->tries("ApprovalGranted"), 4);
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_TRUE(answers().front().kind.is<events::ApprovalGranted>());
}

// The body is taken by value, as the coroutine runs after the caller's temporary is gone. state
// and ok are plain pointers, so the caller must keep both alive until the press is joined.
asio::awaitable<void> press_once(const TelegramCallbackState* state, std::string body,
                                 std::atomic<int>* ok) {
  if (co_await telegram_callback(*state, json_headers(), std::move(body)) == 200) ++*ok;
}

// Approvals and denials alternate, so presses that race also disagree. Four worker threads are
// used because the fixture's own runtime has just one.
TEST_F(TelegramCallbackTest, TwentyConcurrentPressesLeaveOneAnswer) {
  util::MultiThreadRuntime workers(4);
  std::vector<util::JoinHandle> handles;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 20; ++i) {
    handles.push_back(
        util::spawn(workers.executor(),
                    press_once(&state_, press(i % 2 == 0 ? "a1:approve" : "a1:deny"), &ok)));
  }
  // Joining comes before the checks, and also before ok, which the presses point to, goes out of
  // scope.
  for (auto& handle : handles) workers.block_on(handle.join());
  // Presses that lose the race get 200 as well; the single stored answer shows that one of them
  // won.
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(answers().size(), 1u);
}

}  // namespace
}  // namespace kavo::approval
