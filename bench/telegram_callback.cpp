// Button presses on the Telegram channel's callback server, in one run, on a
// 100 000-event store holding 1 000 decided approvals and 3 000 pending ones:
// - presses for the decided approvals (each reads the approval's events and
//   answers 200 without publishing), sent by a Beast client over 8 keep-alive
//   loopback connections with the secret set; goal >= 1 000 presses a second;
// - the same presses to the same HTTP server answering 200 with no handler
//   (the HTTP layer alone): the natural limit;
// - first presses of pending approvals, which publish the answer.
// The servers run on a thread of their own, the client on the benchmark's.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "approval/answer_rule.hpp"
#include "approval/telegram_channel.hpp"
#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "support/bench_dir.hpp"
#include "util/async/oneshot.hpp"
#include "util/async/runtime.hpp"
#include "util/http_server/http_server.hpp"
#include "util/sqlite/sqlite.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ev = kavo::events;
using kavo::approval::ApprovalAnswer;

constexpr int kLogEvents = 100'000;
constexpr int kDecided = 1'000;
constexpr int kPendingBatches = 3;
constexpr int kConnections = 8;
constexpr std::int64_t kChat = 42;
const std::string kSecret = "bench-secret";
const std::string kPath = "/telegram/callback";

std::string decided_id(int i) {
  return "decided-" + std::to_string(i);
}
std::string pending_id(int batch, int i) {
  return "pending-" + std::to_string(batch) + "-" + std::to_string(i);
}

ev::Event request_of(const std::string& id) {
  return ev::Event::create("pipeline-p-" + id,
                           ev::ApprovalRequested{.approval_id = id,
                                                 .stream_id = "pipeline-p-" + id + ":step:s",
                                                 .description = "run make",
                                                 .explanation = std::nullopt,
                                                 .channel = "tg"},
                           "orchestrator")
      .with_correlation(kavo::util::Uuid::new_v4());
}

// The store, the channel and a bare HTTP server, on a runtime driven by a
// thread of their own until the fixture goes.
class Servers {
 public:
  Servers() : db_(dir_.path() / "events.db") {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { runtime_.block_on(serve(ready)); });
    started.get();
  }
  ~Servers() {
    asio::post(runtime_.context(), [this] { stop_.set(); });
    thread_.join();
  }
  std::uint16_t channel_port() const { return channel_port_; }
  std::uint16_t bare_port() const { return bare_port_; }
  std::int64_t rows() const {
    auto db = kavo::util::sqlite::Connection::open(db_);
    if (!db) std::abort();
    auto count = db->prepare("SELECT count(*) FROM events");
    if (!count || !count->step().value_or(false)) std::abort();
    return static_cast<std::int64_t>(count->column_u64(0).value_or(0));
  }

 private:
  asio::awaitable<void> serve(std::promise<void>& ready) {
    auto opened = ev::store::open_store(ev::store::StoreBackend::Sqlite{db_});
    if (!opened) std::abort();
    auto store = *opened;
    co_await fill(store);
    auto bus = std::make_shared<ev::EventBus>(store);

    kavo::approval::TelegramChannelConfig config;
    config.bot_token = "1:bench";
    config.chat_id = kChat;
    config.bind = "127.0.0.1:0";
    config.secret_token = kSecret;
    config.api_base_url = "http://127.0.0.1:9";  // nothing is sent: no request is published
    auto channel = co_await kavo::approval::TelegramChannel("tg", config).start(bus);
    if (!channel) std::abort();
    channel_port_ = port_of(*channel->listening);

    std::vector<kavo::util::HttpRoute> routes;
    routes.push_back(
        {"POST", kPath,
         [](kavo::util::HttpServerRequest) -> asio::awaitable<kavo::util::HttpServerResponse> {
           co_return kavo::util::HttpServerResponse{200, {}, {}};
         }});
    auto executor = co_await asio::this_coro::executor;
    auto bare = kavo::util::HttpServer::bind(executor, {"127.0.0.1", 0, false}, std::move(routes));
    if (!bare) std::abort();
    bare_port_ = (*bare)->local_address().port;
    asio::co_spawn(executor, (*bare)->serve(), asio::detached);

    ready.set_value();
    co_await stop_.wait();
    (*bare)->stop();
    co_await std::move(*channel).shutdown();
  }

  static std::uint16_t port_of(const std::string& address) {
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }

  // Fillers copied in bulk around the approvals, which go through the store.
  asio::awaitable<void> fill(const ev::store::EventStorePtr& store) {
    ev::Event seed = ev::Event::create("filler", ev::AgentProcessingStarted{"c"}, "engine");
    if (!co_await store->append(seed)) std::abort();
    const int approvals = 2 * kDecided + kPendingBatches * kDecided;
    const int copies = kLogEvents - 1 - approvals;
    copy_first_row(0, copies / 2);
    for (int i = 0; i < kDecided; ++i) {
      ev::Event request = request_of(decided_id(i));
      if (!co_await store->append(request)) std::abort();
      ev::Event answer = kavo::approval::approval_answer(
          request, i % 2 == 0 ? ApprovalAnswer::Granted : ApprovalAnswer::Denied, "telegram:ann");
      if (!co_await store->append(answer)) std::abort();
    }
    for (int batch = 0; batch < kPendingBatches; ++batch) {
      for (int i = 0; i < kDecided; ++i) {
        ev::Event request = request_of(pending_id(batch, i));
        if (!co_await store->append(request)) std::abort();
      }
    }
    copy_first_row(copies / 2, copies - copies / 2);
  }

  void copy_first_row(int from, int count) const {
    auto db = kavo::util::sqlite::Connection::open(db_);
    if (!db) std::abort();
    const std::string sql =
        "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) "
        "WITH RECURSIVE n(i) AS (SELECT " +
        std::to_string(from + 1) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(from + count) +
        ") SELECT 'copy-' || i, 'copies', i, t.timestamp, t.kind_tag, t.data, t.source FROM n "
        "JOIN events t ON t.id = 1;";
    if (!db->execute_batch(sql.c_str())) std::abort();
  }

  kavo::bench::BenchDir dir_{"telegram-callback"};
  std::filesystem::path db_;
  kavo::util::CurrentThreadRuntime runtime_;
  kavo::util::OneShot stop_;
  std::uint16_t channel_port_ = 0;
  std::uint16_t bare_port_ = 0;
  std::thread thread_;
};

Servers& servers() {
  static Servers made;
  return made;
}

std::string press_body(const std::string& id) {
  return "{\"update_id\":1,\"callback_query\":{\"id\":\"q\",\"from\":{\"username\":\"ann\"},"
         "\"message\":{\"chat\":{\"id\":" +
         std::to_string(kChat) + "}},\"data\":\"" + id + ":approve\"}}";
}

// One connection's share of the presses, one after the other on one socket.
asio::awaitable<void> press_over_one_connection(std::uint16_t port,
                                                const std::vector<std::string>& ids,
                                                std::size_t first) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await stream.async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
  beast::flat_buffer buffer;
  for (std::size_t i = first; i < ids.size(); i += kConnections) {
    http::request<http::string_body> request{http::verb::post, kPath, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.set("X-Telegram-Bot-Api-Secret-Token", kSecret);
    request.keep_alive(true);
    request.body() = press_body(ids[i]);
    request.prepare_payload();
    co_await http::async_write(stream, request, asio::use_awaitable);
    http::response<http::string_body> response;
    co_await http::async_read(stream, buffer, response, asio::use_awaitable);
    if (response.result_int() != 200) std::abort();
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

// Every press of `ids`, spread over the connections, all of them answered.
void press_all(std::uint16_t port, const std::vector<std::string>& ids) {
  asio::io_context io;
  for (std::size_t c = 0; c < kConnections; ++c) {
    asio::co_spawn(io, press_over_one_connection(port, ids, c), [](std::exception_ptr failed) {
      if (failed) std::abort();
    });
  }
  io.run();
}

std::vector<std::string> decided_ids() {
  std::vector<std::string> ids;
  for (int i = 0; i < kDecided; ++i) ids.push_back(decided_id(i));
  return ids;
}

void BM_DecidedPresses(benchmark::State& state) {
  Servers& s = servers();
  const auto ids = decided_ids();
  const auto before = s.rows();
  for (auto _ : state) press_all(s.channel_port(), ids);
  if (s.rows() != before) std::abort();  // a decided approval takes no second answer
  state.SetItemsProcessed(state.iterations() * kDecided);
}
BENCHMARK(BM_DecidedPresses)->Unit(benchmark::kMillisecond)->UseRealTime();

// The natural limit: the same requests, the same server, no handler.
void BM_HttpAlone(benchmark::State& state) {
  Servers& s = servers();
  const auto ids = decided_ids();
  for (auto _ : state) press_all(s.bare_port(), ids);
  state.SetItemsProcessed(state.iterations() * kDecided);
}
BENCHMARK(BM_HttpAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// First presses: each one publishes its answer, so each batch of pending
// approvals is pressed once.
void BM_FirstPresses(benchmark::State& state) {
  Servers& s = servers();
  // Each batch of pending approvals can be pressed first only once in the
  // program, whatever the repetitions asked for.
  static int next_batch = 0;
  const auto before = s.rows();
  for (auto _ : state) {
    if (next_batch >= kPendingBatches) {
      state.SkipWithError("no pending approvals left");
      break;
    }
    std::vector<std::string> ids;
    for (int i = 0; i < kDecided; ++i) ids.push_back(pending_id(next_batch, i));
    press_all(s.channel_port(), ids);
    ++next_batch;
  }
  if (s.rows() != before + state.iterations() * kDecided) std::abort();  // one answer each
  state.SetItemsProcessed(state.iterations() * kDecided);
}
BENCHMARK(BM_FirstPresses)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(kPendingBatches);

}  // namespace

BENCHMARK_MAIN();
