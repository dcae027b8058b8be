#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "events/store/request_claim.hpp"
#include "events/store/request_owner.hpp"
#include "store_fixture.hpp"
#include "util/time/time.hpp"

namespace kavo::events::store::testing {
namespace {

// Process 1 runs as long as this one does.
RequestOwner live_other() {
  const RequestOwner me = current_request_owner().value();
  std::ifstream in("/proc/1/stat");
  std::stringstream text;
  text << in.rdbuf();
  return RequestOwner{me.boot_id, 1, parse_proc_stat(text.str()).value().start_ticks, me.pid_ns};
}

class RequestHandlingTest : public StoreFixture {
 protected:
  void note(const std::string& request_id, const RequestOwner& owner) {
    ASSERT_TRUE(run(store_->record_request_owner(request_id, owner)).has_value());
  }
  std::string noted_pid(const std::string& request_id) {
    return query_text("SELECT COALESCE((SELECT pid FROM request_owners WHERE request_id = '" +
                      request_id + "'), 'none')");
  }
};

// Asking a request again takes it only where nothing else holds it: not once
// it is answered, not while a live process asks it; a dead asker's or no
// asker's request becomes this process's.
TEST_F(RequestHandlingTest, OneProcessTakesARequestOver) {
  const RequestOwner me = current_request_owner().value();
  const RequestOwner dead{me.boot_id, me.pid, me.start_ticks + 1, me.pid_ns};
  struct Case {
    const char* name;
    std::optional<RequestOwner> asker;
    bool answered;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"no note", std::nullopt, false, true},
      {"dead asker", dead, false, true},
      {"another boot", RequestOwner{"another-boot", 1, 1, ""}, false, true},
      {"live asker", live_other(), false, false},
      {"answered", std::nullopt, true, false},
      {"mine already", me, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "req" + std::to_string(n++);
    if (c.asker) note(id, *c.asker);
    if (c.answered) {
      Event answer = make_event("s");
      ASSERT_EQ(
          run(store_->append_claiming(answer, answer_claim_key(id), ClaimStep::Record))->outcome,
          ClaimOutcome::Claimed);
    }
    EXPECT_EQ(run(store_->adopt_request(id, me)).value(), c.adopted);
    if (!c.adopted) continue;
    EXPECT_EQ(noted_pid(id), std::to_string(me.pid));
    // A second taker, as a process starting at the same moment, finds it held.
    EXPECT_FALSE(run(store_->adopt_request(id, live_other())).value());
  }
}

// A request is answered once: a second answer is refused and appends nothing.
// The answer's notes go with it.
TEST_F(RequestHandlingTest, ARequestTakesOneAnswerAndItsNotesGo) {
  Event first = make_event("s");
  Event second = make_event("s");
  ASSERT_EQ(run(store_->append_claiming(first, answer_claim_key("a"), ClaimStep::Record))->outcome,
            ClaimOutcome::Claimed);
  EXPECT_EQ(run(store_->append_claiming(second, answer_claim_key("a"), ClaimStep::Record))->outcome,
            ClaimOutcome::Taken);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM events WHERE stream_id = 's'"), "1");

  note("a", live_other());
  ASSERT_TRUE(run(store_->hand_over_request("a", "tg")).has_value());
  ASSERT_TRUE(run(store_->forget_request_notes("a")).has_value());
  EXPECT_EQ(noted_pid("a"), "none");
  EXPECT_TRUE(run(store_->handed_requests("tg")).value().empty());
}

// A hand-over is listed for its channel until the chat has it. One process
// takes it; a take of what was taken and never sent (by the process that
// holds the channel's address after the taker let it go) takes it again, and
// once it is noted sent nothing takes it any more.
TEST_F(RequestHandlingTest, AHandOverIsTakenOnceAndListedUntilSent) {
  using enum HandedTake;
  const auto take = [&](const char* id, const char* channel, HandedTake which) {
    return run(store_->take_handed_request(id, channel, which)).value();
  };
  ASSERT_TRUE(run(store_->hand_over_request("a", "tg")).has_value());
  ASSERT_TRUE(run(store_->hand_over_request("b", "tg")).has_value());
  ASSERT_TRUE(run(store_->hand_over_request("c", "other")).has_value());
  EXPECT_EQ(run(store_->handed_requests("tg")).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(take("a", "other", Untaken));
  EXPECT_TRUE(take("a", "tg", Untaken));
  EXPECT_FALSE(take("a", "tg", Untaken));
  EXPECT_FALSE(take("unknown", "tg", Untaken));
  EXPECT_FALSE(take("unknown", "tg", Unsent));
  EXPECT_EQ(run(store_->handed_requests("tg")).value(), (std::vector<std::string>{"a", "b"}));

  EXPECT_TRUE(take("a", "tg", Unsent));
  ASSERT_TRUE(run(store_->note_handed_request_sent("a", "tg")).has_value());
  EXPECT_FALSE(take("a", "tg", Unsent));
  EXPECT_FALSE(take("a", "tg", Untaken));
  EXPECT_EQ(run(store_->handed_requests("tg")).value(), (std::vector<std::string>{"b"}));

  EXPECT_TRUE(run(store_->is_handed_over("a", "tg")).value());
  EXPECT_TRUE(run(store_->is_handed_over("b", "tg")).value());
  EXPECT_FALSE(run(store_->is_handed_over("a", "other")).value());
  EXPECT_FALSE(run(store_->is_handed_over("unknown", "tg")).value());
}

}  // namespace
}  // namespace kavo::events::store::testing
