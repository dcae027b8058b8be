// The Telegram channel's sender against a stand-in Bot API on the test's own
// runtime: what goes out, in which order, and what a refused, unreachable or
// silent Bot API leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "approval/telegram_channel.hpp"
#include "channel_fixture.hpp"
#include "util/async/oneshot.hpp"
#include "util/http_server/http_server.hpp"

namespace kavo::approval {
namespace {

using namespace testing;
using nlohmann::json;

const std::string kToken = "123:SECRETTOKEN";

// Standard error into a pipe, readable while the test runs.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read_end_ = fds[0];
    ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
  }
  ~StderrPipe() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(read_end_);
  }
  const std::string& text() {
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end_, buffer, sizeof buffer)) > 0;) text_.append(buffer, n);
    return text_;
  }

 private:
  int read_end_ = -1;
  int saved_ = -1;
  std::string text_;
};

// The Bot API: logs each sendMessage body in arrival order and answers with
// `status`; the replies listed in `held` (by arrival index) never come.
class FakeBotApi {
 public:
  explicit FakeBotApi(asio::any_io_executor executor) {
    std::vector<util::HttpRoute> routes;
    routes.push_back(
        {"POST", "/bot" + kToken + "/sendMessage",
         [this](util::HttpServerRequest request) -> asio::awaitable<util::HttpServerResponse> {
           const std::size_t index = bodies.size();
           bodies.push_back(std::move(request.body));
           if (held.contains(index)) co_await release_.wait();
           co_return util::HttpServerResponse{status, {}, "{\"ok\":true}"};
         }});
    auto bound = util::HttpServer::bind(executor, {"127.0.0.1", 0, false}, std::move(routes));
    if (!bound) std::abort();
    server_ = *bound;
    asio::co_spawn(executor, server_->serve(), asio::detached);
  }
  ~FakeBotApi() { stop(); }
  void release() { release_.set(); }
  void stop() {
    release_.set();
    server_->stop();
  }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(server_->local_address().port);
  }
  // The approval ids of the messages received, from their approve buttons.
  std::vector<std::string> approval_ids() const {
    std::vector<std::string> ids;
    for (const auto& body : bodies) {
      std::string data =
          json::parse(body)["reply_markup"]["inline_keyboard"][0][0]["callback_data"];
      ids.push_back(data.substr(0, data.find(':')));
    }
    return ids;
  }

  std::vector<std::string> bodies;
  std::set<std::size_t> held;
  unsigned status = 200;

 private:
  util::OneShot release_;
  std::shared_ptr<util::HttpServer> server_;
};

class TelegramSenderTest : public ChannelFixture {
 protected:
  RunningChannel start(const std::string& api, TelegramSendLimits limits = {}) {
    TelegramChannelConfig c;
    c.bot_token = kToken;
    c.chat_id = 42;
    c.bind = "127.0.0.1:0";
    c.api_base_url = api;
    auto started = run(TelegramChannel("tg", std::move(c), limits).start(bus_));
    if (!started) ADD_FAILURE() << started.error();
    return std::move(*started);
  }
  void publish(events::Event event) { ASSERT_TRUE(run(bus_->publish(std::move(event)))); }
  // Drives the runtime until `done` holds, for at most ten seconds.
  bool until(const std::function<bool()>& done) {
    return run([&]() -> asio::awaitable<bool> {
      for (int i = 0; i < 1000; ++i) {
        if (done()) co_return true;
        co_await pause(10ms);
      }
      co_return done();
    }());
  }
  void stop(RunningChannel channel) { run(std::move(channel).shutdown()); }
};

TEST_F(TelegramSenderTest, SendsItsOwnRequestsInArrivalOrderOneAtATime) {
  FakeBotApi api(runtime_.executor());
  api.held = {0};  // the first reply waits until all others are published
  auto channel = start(api.base_url());
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"a1", "tg"}, {"b1", "ops"}, {"a2", "tg"}, {"b2", "tg "}, {"a3", "tg"}}) {
    publish(approval_request(id, name));
  }
  ASSERT_TRUE(until([&] { return !api.bodies.empty(); }));
  // While the first reply is outstanding nothing else goes out.
  run(pause(200ms));
  EXPECT_EQ(api.bodies.size(), 1u);
  api.release();
  ASSERT_TRUE(until([&] { return api.bodies.size() >= 3; }));
  EXPECT_EQ(api.approval_ids(), (std::vector<std::string>{"a1", "a2", "a3"}));
  stop(std::move(channel));
}

TEST_F(TelegramSenderTest, FailedSendsAreReportedWithoutTheTokenAndTheNextStillGoes) {
  struct Case {
    const char* what;
    unsigned status;
    bool unreachable;
    bool held;
    std::string why;  // the end of the stderr line
  };
  const Case cases[] = {
      {"refused", 400, false, false, "HTTP 400\n"},
      {"unreachable", 200, true, false, ""},
      {"silent past the limit", 200, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBotApi api(runtime_.executor());
    api.status = c.status;
    if (c.held) api.held = {0};
    std::string url = api.base_url();
    if (c.unreachable) api.stop();  // its port now refuses connections
    StderrPipe err;
    auto channel = start(url, {.connect = 1000ms, .total = 300ms, .reply_bytes = 1 << 20});
    publish(approval_request("a1", "tg"));
    publish(approval_request("a2", "tg"));
    const std::string first = "kavo: telegram channel 'tg' could not send approval a1: ";
    const std::string second = "kavo: telegram channel 'tg' could not send approval a2: ";
    if (c.unreachable) {
      ASSERT_TRUE(until([&] { return err.text().find(second) != std::string::npos; }))
          << err.text();
    } else {
      ASSERT_TRUE(until([&] { return api.bodies.size() == 2; }));
      ASSERT_TRUE(until([&] { return err.text().find(first) != std::string::npos; })) << err.text();
      EXPECT_EQ(api.approval_ids(), (std::vector<std::string>{"a1", "a2"}));
    }
    stop(std::move(channel));
    const std::string text = err.text();
    EXPECT_EQ(text.find("SECRETTOKEN"), std::string::npos) << text;
    const auto line =
        text.substr(text.find(first), text.find('\n', text.find(first)) + 1 - text.find(first));
    EXPECT_GT(line.size(), first.size() + 1) << text;
    if (!c.why.empty()) EXPECT_EQ(line, first + c.why) << text;
    // A held reply fails a1 only; a refused or unreachable API fails both.
    EXPECT_EQ(text.find(second) != std::string::npos, !c.held) << text;
  }
}

}  // namespace
}  // namespace kavo::approval
