// Resume tokens and the reasoning pause and resume of MCP tasks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mcp_server/handlers.hpp"
#include "mcp_server/reasoning.hpp"
#include "runtime/runtime_fixture.hpp"
#include "server_fixture.hpp"
#include "store/refusing_log.hpp"
#include "util/async/oneshot.hpp"
#include "util/hmac/hmac.hpp"
#include "util/id/uuid_parse.hpp"

namespace kavo::mcp_server {
namespace {

// A fixed key keeps tokens the same from run to run. The fixture's context holds the same key, so
// tokens made by its channel and by these tests are signed alike.
const ResumeKey kKey{std::string(32, '\x07')};
const util::Uuid kCorrelation = *util::parse_uuid("00000000-0000-4000-8000-000000000000");

util::UtcTime at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return {seconds, nanos};
}

// The token is the payload in hex, a dot, then the signature in hex. Signing at 1000.4 writes
// expiry 1300: the fraction is dropped and 300 seconds are added.
TEST(ResumeToken, PayloadSignatureAndExpiry) {
  const std::string token =
      sign_resume_token(kKey, "r", "mcp-task-t1", kCorrelation, at(1000, 400000000));
  EXPECT_TRUE(token.starts_with("727c6d63702d7461736b2d74317c")) << token;
  const auto dot = token.find('.');
  EXPECT_EQ(*util::hex_decode(token.substr(0, dot)),
            "r|mcp-task-t1|00000000-0000-4000-8000-000000000000|1300");
  // The 1 stands for the dot. What remains is a 32-byte SHA-256 code at two hex digits a byte.
  EXPECT_EQ(token.size() - dot - 1, 64u);

  // Expiry is judged in whole seconds and its own second still counts: 1300.9 is accepted, and
  // 1301 is the first moment refused.
  auto ok = check_resume_token(kKey, token, at(1300, 900000000));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->request_id, "r");
  EXPECT_EQ(ok->stream_id, "mcp-task-t1");
  EXPECT_EQ(ok->correlation_id, kCorrelation);
  EXPECT_EQ(check_resume_token(kKey, token, at(1301)).error(), ResumeTokenError::Expired);
  // Upper-case digits read as well.
  std::string upper = token;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The dot
  // has no upper case, so the token's shape stays.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(check_resume_token(kKey, upper, at(1000)).has_value());
  // Another key (a restarted server's) does not take it.
  EXPECT_EQ(check_resume_token(ResumeKey{std::string(32, 'x')}, token, at(1000)).error(),
            ResumeTokenError::SignatureMismatch);
}

// A token over any payload, signed with the test key.
std::string forge(std::string_view payload) {
  // The code is taken over the raw payload, not its hex text. That gets a forged token past the
  // signature check, so the later checks on the fields can be reached.
  const auto mac = util::hmac_sha256(kKey.bytes, payload);
  return util::hex_lower(payload) + "." +
         util::hex_lower(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// The order of the checks is part of the contract: form and hex first, then the signature, then
// the payload's text and fields, then expiry, and the uuid last. Each case breaks one step and
// expects that step's error.
TEST(ResumeToken, EachCheckFailsInItsTurn) {
  const std::string good = sign_resume_token(kKey, "r", "s", kCorrelation, at(1000));
  const auto dot = good.find('.');
  std::string last_digit = good;
  // Swapping one hex digit for another keeps the signature well formed, so only the comparison can
  // fail. The letter g below is no hex digit and fails earlier, as malformed.
  last_digit.back() = last_digit.back() == '0' ? '1' : '0';
  std::string last_letter = good;
  last_letter.back() = 'g';
  struct Case {
    const char* name;
    std::string token;
    ResumeTokenError error;
  };
  // The short signature loses two digits, one whole byte, so it is still valid hex and counts as a
  // mismatch. Cutting one digit from the payload leaves an odd count, which is malformed. A bad
  // uuid with expiry 999 reports expiry, and the same uuid with 1300 reports the uuid, which shows
  // which is read first.
  const std::vector<Case> cases = {
      {"no dot", good.substr(0, dot) + good.substr(dot + 1), ResumeTokenError::Malformed},
      {"odd payload", good.substr(0, dot - 1) + good.substr(dot), ResumeTokenError::Malformed},
      {"non-hex signature", last_letter, ResumeTokenError::Malformed},
      {"other signature digit", last_digit, ResumeTokenError::SignatureMismatch},
      {"short signature", good.substr(0, good.size() - 2), ResumeTokenError::SignatureMismatch},
      {"payload not UTF-8", forge("r|s|\xff|1300"), ResumeTokenError::Malformed},
      {"three fields", forge("r|s|1300"), ResumeTokenError::Malformed},
      {"five fields", forge("r|a|b|00000000-0000-4000-8000-000000000000|1300"),
       ResumeTokenError::Malformed},
      {"expiry not a number", forge("r|s|00000000-0000-4000-8000-000000000000|13x"),
       ResumeTokenError::Malformed},
      {"expired before the uuid is read", forge("r|s|nope|999"), ResumeTokenError::Expired},
      {"bad uuid", forge("r|s|nope|1300"), ResumeTokenError::Malformed},
  };
  for (const auto& c : cases) {
    // Second 1000 lies between the two expiries used in the forged payloads, so 999 is past and
    // 1300 is still ahead.
    auto checked = check_resume_token(kKey, c.token, at(1000));
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), c.error) << c.name;
  }
}

// Runs real tasks whose pipeline waits until it is stopped, with a live channel listening on the
// bus. A test publishes an ask, takes the token the task then shows, and resumes with it through
// the request handler.
class ReasoningTest : public runtime::testing::StoreBusFixture {
 protected:
  void SetUp() override {
    StoreBusFixture::SetUp();
    auto rt = std::make_shared<runtime::Runtime>();
    rt->project = std::make_shared<const config::LoadedProject>(testing::project_of({}));
    rt->store = store_;
    rt->bus = bus_;
    context_ = std::make_shared<RequestContext>();
    context_->runtime = rt;
    context_->tasks = std::make_shared<TaskStore>();
    context_->resume_key = std::make_shared<const ResumeKey>(kKey);
    // Time stands still at second 1000, so a token issued here is good through second 1300. A test
    // moves past that by replacing the clock.
    context_->clock = [] { return util::UtcTime{1000, 0}; };
    // Nothing sets the signal this run waits for, so a task stays unfinished until its stop is
    // set. Its status then changes only through asks, resumes and cancels.
    context_->run_pipeline = [this](handlers::PipelineRunRequest,
                                    std::shared_ptr<const util::OneShot> stop)
        -> asio::awaitable<std::expected<handlers::RunPipelineResult, std::string>> {
      (void)co_await testing::released_or_stopped(never_, stop);
      co_return testing::run_result("s", true, std::nullopt);
    };
    // Started last, since it takes the tasks, key, clock and bus set up above. The name must equal
    // the channel that `ask` puts in its events.
    listener_ =
        start_reasoning_channel("mcp_reasoning", kResumeTokenTtl, context_->tasks,
                                context_->resume_key, context_->clock, bus_, async_.executor());
  }

  // Runs must end before the base class takes the store down, because a stopped run may still
  // write its completion. The null check covers a setup that failed before making the context.
  void TearDown() override {
    if (context_) testing::end_task_runs(*context_->tasks);
    StoreBusFixture::TearDown();
  }

  // The project holds no pipeline "p"; the scripted run function stands in for it. EXPECT is used
  // because ASSERT can't be used in a function that returns a value.
  TaskEntryPtr task(const std::string& id) {
    auto made = async_.block_on(
        create_task(TaskRequest{id, std::nullopt, TaskForm::MetaKey}, "p", {}, 1, context_));
    EXPECT_TRUE(made.has_value());
    return context_->tasks->get(id);
  }

  // Publishes an ask on the stream and waits for the task to show it.
  std::string ask(const TaskEntryPtr& entry, const std::string& request_id,
                  const std::string& prompt) {
    auto event = events::Event::create(
        entry->stream_id,
        events::ReasoningRequested{request_id, entry->stream_id, prompt, "mcp_reasoning"},
        "engine");
    // The answer is later checked to carry the task's correlation id, so the ask has to carry it
    // too.
    event.correlation_id = entry->correlation_id;
    EXPECT_TRUE(async_.block_on(bus_->publish(event)).has_value());
    // The channel handles the event on its own, so a finished publish doesn't mean the task has
    // changed. Polling 500 times at 10 ms gives it about 5 seconds.
    for (int i = 0; i < 500; ++i) {
      // Comparing the prompt tells this ask from an earlier one still on show, so asks on one task
      // need different prompts. Otherwise the older token could be returned.
      auto state = entry->read_state();
      if (state.payload && state.payload->at("prompt") == prompt)
        return state.payload->at("resume_token");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the task never showed " << prompt;
    return {};
  }

  std::expected<HandlerSuccess, RpcError> resume(const std::string& token, std::string answer) {
    return async_.block_on(handle_reasoning_resume(
        {{"resume_token", token}, {"answer", std::move(answer)}}, *context_));
  }

  // Counts the answers recorded on the task's stream and checks the sender, source and correlation
  // id of each, so every caller tests those as well.
  std::size_t answers(const TaskEntryPtr& entry) {
    std::size_t n = 0;
    for (const auto& e : read(entry->stream_id)) {
      if (const auto* a = e.kind.get_if<events::ReasoningAnswered>()) {
        EXPECT_EQ(a->answered_by, "mcp_reasoning:" + entry->stream_id);
        EXPECT_EQ(e.source, "reasoning_channel");
        EXPECT_EQ(e.correlation_id, entry->correlation_id);
        ++n;
      }
    }
    return n;
  }

  util::OneShot never_;
  std::shared_ptr<RequestContext> context_;
  util::JoinHandle listener_;
  // Last, so destroyed first: its workers stop before the signal and the
  // context that runs still waiting use are gone.
  util::MultiThreadRuntime async_{2};
};

// The task shows only its latest ask, but each ask's token stands by itself. Here q1 is answered
// while q2 is on show.
TEST_F(ReasoningTest, AskParksTheTaskAndEachResumePublishes) {
  auto entry = task("t1");
  const std::string first = ask(entry, "q1", "first?");
  const std::string second = ask(entry, "q2", "second?");
  auto state = entry->read_state();
  EXPECT_EQ(state.status, TaskStatus::InputRequired);
  EXPECT_EQ(state.status_message, "second?");
  EXPECT_EQ(state.payload->at("status"), "needs_reasoning");
  auto shown = async_.block_on(handle_tasks_get({{"taskId", "t1"}}, *context_));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->result->at("inputRequest").at("resume_token"), second);

  // The first token is still good: it answers and the task works again.
  auto resumed = resume(first, "yes");
  ASSERT_TRUE(resumed.has_value());
  // The request id comes from the token, so it is q1 although the task was showing q2.
  EXPECT_EQ(*resumed->result, (nlohmann::json{{"ok", true}, {"requestId", "q1"}}));
  state = entry->read_state();
  EXPECT_EQ(state.status, TaskStatus::Working);
  // Resuming clears whatever ask is on show, including the unanswered q2.
  EXPECT_FALSE(state.status_message || state.payload);
  // A token is not used up by a resume: the second use is accepted and records a second answer.
  ASSERT_TRUE(resume(first, "again").has_value());
  EXPECT_EQ(answers(entry), 2u);

  // After a cancel, a resume still records its answer, making three, but it must not bring the
  // task back to life.
  TaskStore::cancel(*entry);
  ASSERT_TRUE(resume(second, "late").has_value());
  EXPECT_EQ(entry->read_state().status, TaskStatus::Cancelled);
  EXPECT_EQ(answers(entry), 3u);
}

TEST_F(ReasoningTest, ResumeParamsAndTokenFailures) {
  auto entry = task("t2");
  const std::string token = ask(entry, "q", "?");
  struct Case {
    nlohmann::json params;
    std::string message;
  };
  // A value of the wrong type counts as missing, as do params that are not an object. The text
  // "zz" passes that test and is refused by the token check instead.
  const std::vector<Case> cases = {
      {nlohmann::json::array(), "missing `resume_token`"},
      {{{"resume_token", 5}, {"answer", "a"}}, "missing `resume_token`"},
      {{{"resume_token", token}}, "missing `answer`"},
      {{{"resume_token", "zz"}, {"answer", "a"}}, "resume rejected: malformed resume_token"},
      {{{"resume_token", token}, {"answer", nullptr}}, "missing `answer`"},
  };
  for (const auto& c : cases) {
    auto answer = async_.block_on(handle_reasoning_resume(c.params, *context_));
    ASSERT_FALSE(answer.has_value()) << c.params;
    EXPECT_EQ(answer.error().code, -32602);
    EXPECT_EQ(answer.error().message, c.message);
  }
  // One second past expiry 1300. The empty answer is not reported as missing, so the expiry is
  // what refuses the call.
  context_->clock = [] { return util::UtcTime{1301, 0}; };
  EXPECT_EQ(resume(token, "").error().message, "resume rejected: resume_token expired");
  // No refused call may leave a trace: nothing is recorded and the task still waits for its
  // answer.
  EXPECT_EQ(answers(entry), 0u);
  EXPECT_EQ(entry->read_state().status, TaskStatus::InputRequired);
}

// An answer the log refuses as busy waits for the lock and then counts; one
// it refuses for good is the client's error, never `ok`, and the task still
// waits for input.
TEST_F(ReasoningTest, AResumeWaitsForALockedLogOrAnswersTheClientWithItsLoss) {
  using events::store::StoreError;
  using events::store::testing::RefusingLog;
  struct Case {
    const char* task;
    StoreError error;
    // How many appends of the answer are refused before one is let through.
    int times;
  };
  const std::vector<Case> cases{
      {"busy", RefusingLog::busy(), 3},
      {"refused", StoreError::connection("disk I/O error"), RefusingLog::kForever}};
  const auto asking = context_->runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    // The task and its ask go through the ordinary runtime; the refusing one is put in only for
    // the resume. The previous case left its own in place, hence the reset.
    context_->runtime = asking;
    auto entry = task(c.task);
    const std::string token = ask(entry, "q", "?");
    auto refusing = std::make_shared<RefusingLog>(
        store_, std::set<std::string>{"ReasoningAnswered"}, c.error, c.times);
    auto answering = std::make_shared<runtime::Runtime>();
    answering->project = asking->project;
    answering->store = refusing;
    // Store and bus share the refusing log, so the answer meets the refusals whichever of them it
    // is written through.
    answering->bus = std::make_shared<events::EventBus>(refusing);
    context_->runtime = answering;
    auto resumed = resume(token, "yes");
    if (c.times != RefusingLog::kForever) {
      ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
      EXPECT_EQ(*resumed->result, (nlohmann::json{{"ok", true}, {"requestId", "q"}}));
      // Three refusals and the append that succeeds make four tries, yet just one answer is in the
      // log.
      EXPECT_EQ(refusing->tries("ReasoningAnswered"), c.times + 1);
      EXPECT_EQ(answers(entry), 1u);
      EXPECT_EQ(entry->read_state().status, TaskStatus::Working);
      continue;
    }
    ASSERT_FALSE(resumed.has_value());
    // This is JSON-RPC's internal error, not the invalid-params code of a bad token: the request
    // was good, but its answer could not be stored.
    EXPECT_EQ(resumed.error().code, -32603);
    EXPECT_EQ(resumed.error().message, "could not record ReasoningAnswered on stream '" +
                                           entry->stream_id + "': disk I/O error");
    EXPECT_EQ(answers(entry), 0u);
    // The task may go back to work only once the answer is recorded. A status changed earlier
    // would leave a working task with no answer in its log.
    EXPECT_EQ(entry->read_state().status, TaskStatus::InputRequired);
  }
  context_->runtime = asking;
}

}  // namespace
}  // namespace kavo::mcp_server
