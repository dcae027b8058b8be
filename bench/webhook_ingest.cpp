// The webhook connector against its natural limits, in one run. The connector
// listens on 127.0.0.1 with HMAC over a fresh file store; a client in this
// process sends pre-signed bodies to 64 streams over 8 keep-alive connections,
// each request waiting for its reply (which comes after the append).
// (a) accepted requests per second;
// (b) the same events published through EventBus::publish from 8 tasks on a
//     fresh store: the bare append rate, the ceiling of (a);
// (c) bodies with a wrong signature: answered 401 after the HMAC check and
//     nothing stored, the HTTP and HMAC ceiling.
// Every round checks that the store holds one row per accepted request.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "connectors/http_inbound.hpp"
#include "events/bus.hpp"
#include "events/payloads.hpp"
#include "events/store/factory.hpp"
#include "support/bench_dir.hpp"
#include "util/async/runtime.hpp"
#include "util/hmac/hmac.hpp"
#include "util/yaml/value.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using kavo::events::store::StoreBackend;

constexpr int kConnections = 8;
constexpr int kPerConnection = 250;
constexpr int kStreams = 64;
// 8 connections times 250 requests make 2000 per round. Over 64 streams that is 32 requests for
// streams 0 to 15 and 31 for the others.
constexpr int kRequests = kConnections * kPerConnection;
constexpr const char* kSecret = "bench-secret";

// One folder for the whole program, made on first use and removed at exit, so the files of all
// rounds stay until then.
const kavo::bench::BenchDir& bench_dir() {
  static const kavo::bench::BenchDir dir("webhook-ingest");
  return dir;
}

// The counter gives every call a file name of its own (events-0.db, events-1.db), so each round
// starts empty and rows() can be compared with that round's requests alone. The counter is not
// guarded, so call this from the benchmark's thread only.
kavo::events::store::EventStorePtr fresh_store() {
  static int round = 0;
  const fs::path path = bench_dir().path() / ("events-" + std::to_string(round++) + ".db");
  auto store = kavo::events::store::open_store(StoreBackend::Sqlite{path});
  if (!store) std::abort();
  return *store;
}

// Takes the highest global sequence as the number of rows. That holds only for a store that
// started empty and numbers its events from 1 without gaps.
std::uint64_t rows(const kavo::events::store::EventStorePtr& store,
                   kavo::util::MultiThreadRuntime& runtime) {
  auto count = runtime.block_on(store->max_global_seq());
  if (!count) std::abort();
  return *count;
}

// Connection 3, request 10 gives (3 * 250 + 10) % 64 = 56, so the body is
// {"chat":"stream-56","text":"message 10 from a bench client"}. BM_BusPublishFrom8Tasks repeats
// this formula and text; change them together.
std::string body_for(int connection, int i) {
  return R"({"chat":"stream-)" + std::to_string((connection * kPerConnection + i) % kStreams) +
         R"(","text":"message )" + std::to_string(i) + R"( from a bench client"})";
}

// The raw requests of one connection, signed (or signed wrongly) beforehand.
std::vector<std::string> requests_for(int connection, bool good_signature) {
  std::vector<std::string> out;
  for (int i = 0; i < kPerConnection; ++i) {
    const std::string body = body_for(connection, i);
    std::string signature = kavo::util::hex_lower(kavo::util::hmac_sha256(kSecret, body));
    // Swaps the first hex digit for a different one: '0' becomes '1', any other digit becomes '0'.
    // The signature keeps its length and stays valid hex, so only the comparison can refuse it.
    if (!good_signature) signature[0] = signature[0] == '0' ? '1' : '0';
    // The header name and the "sha256=" prefix must match the auth section in entry(). HTTP/1.1
    // keeps the connection open by default, so no Connection header is needed.
    out.push_back(
        "POST /hook HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
        "X-Signature: sha256=" +
        signature + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  return out;
}

// The caller owns the returned descriptor and closes it. A failed socket() ends in the abort below
// too, since connect() refuses the descriptor -1.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  // Turns off Nagle's algorithm, so a small segment is not held back waiting for an
  // acknowledgement, which would distort the latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends each request and reads its whole reply before the next; aborts on an
// unexpected status.
void send_all(std::uint16_t port, const std::vector<std::string>& requests, int expected) {
  const int fd = connect_to(port);
  const std::string status = "HTTP/1.1 " + std::to_string(expected) + " ";
  // Bytes received but not yet consumed. One recv may bring part of a reply or more than its
  // headers, so parsing works on this string and not on the buffer.
  std::string pending;
  char buffer[4096];
  for (const std::string& request : requests) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
    // SIGPIPE. A short send counts as a failure too.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      std::abort();
    }
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) std::abort();
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    if (!pending.starts_with(status)) std::abort();
    const auto length_at = pending.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and strtoul stops at the carriage return after the
    // digits. The reply must spell the header exactly this way, because the search is
    // case-sensitive.
    const std::size_t length = std::strtoul(pending.c_str() + length_at + 16, nullptr, 10);
    // A whole reply is the headers up to `end`, the 4 bytes of the blank line and the body: with
    // end = 60 and length = 2, that is 66 bytes.
    while (pending.size() < end + 4 + length) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) std::abort();
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    // Removes just this reply, so the next search for a header end starts at the next one.
    pending.erase(0, end + 4 + length);
  }
  ::close(fd);
}

// Binds to port 0, which makes the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed again because the connector has to bind the port itself.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) std::abort();
  ::close(fd);
  return ntohs(address.sin_port);
}

// The connector's settings as a YAML mapping. They mirror requests_for() and body_for(): the path,
// the signature header, its prefix and the secret, with `$.chat` giving the stream and `$.text`
// the content.
kavo::util::YamlValue entry(std::uint16_t port) {
  using kavo::util::YamlValue;
  kavo::util::YamlMapping auth;
  auth.push_back({YamlValue::string("type"), YamlValue::string("hmac")});
  auth.push_back({YamlValue::string("header"), YamlValue::string("X-Signature")});
  auth.push_back({YamlValue::string("secret"), YamlValue::string(kSecret)});
  auth.push_back({YamlValue::string("prefix"), YamlValue::string("sha256=")});
  kavo::util::YamlMapping extract;
  extract.push_back({YamlValue::string("stream_id"), YamlValue::string("$.chat")});
  extract.push_back({YamlValue::string("content"), YamlValue::string("$.text")});
  kavo::util::YamlMapping mapping;
  mapping.push_back({YamlValue::string("port"), YamlValue::unsigned_integer(port)});
  mapping.push_back({YamlValue::string("path"), YamlValue::string("/hook")});
  mapping.push_back({YamlValue::string("auth"), YamlValue::mapping(std::move(auth))});
  mapping.push_back({YamlValue::string("extract"), YamlValue::mapping(std::move(extract))});
  return YamlValue::mapping(std::move(mapping));
}

// Rounds of requests against a freshly started webhook and store: every
// request must be accepted (200), or refused for its signature (401).
void webhook_round(benchmark::State& state, bool good_signature) {
  // Signed once before the loop and sent again in each round, so the client's own HMAC work stays
  // out of the timing.
  std::vector<std::vector<std::string>> requests;
  for (int c = 0; c < kConnections; ++c) requests.push_back(requests_for(c, good_signature));
  for (auto _ : state) {
    state.PauseTiming();
    // Declared before the store, the bus and the handle, so it is destroyed after them.
    kavo::util::MultiThreadRuntime runtime;
    auto store = fresh_store();
    auto bus = std::make_shared<kavo::events::EventBus>(store);
    const std::uint16_t port = free_port();
    auto built = kavo::connectors::http_inbound_factory()->build("hook", entry(port));
    if (!built) std::abort();
    auto handle = runtime.block_on((*built)->start(
        "hook", {bench_dir().path(), bus, nullptr, kavo::connectors::RouterInProcess::Running}));
    if (!handle) std::abort();
    state.ResumeTiming();
    // Timing covers starting the threads, connecting, and every request with its reply.
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
      // std::cref spares each thread a copy of its requests. The vector outlives the threads, as
      // they are joined below.
      clients.emplace_back(send_all, port, std::cref(requests[c]), good_signature ? 200 : 401);
    }
    for (auto& client : clients) client.join();
    state.PauseTiming();
    // The connector is stopped and its task joined before the rows are counted, so the count is
    // taken with the server at rest.
    handle->cancel.cancel();
    runtime.block_on(handle->task.join());
    if (rows(store, runtime) != (good_signature ? kRequests : 0u)) std::abort();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRequests);
}

void BM_WebhookAccepted(benchmark::State& state) {
  webhook_round(state, true);
}
// The work runs on the client and runtime threads, so wall time is the measure; CPU time of the
// benchmark's own thread would miss most of it.
BENCHMARK(BM_WebhookAccepted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BusPublishFrom8Tasks(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    kavo::util::MultiThreadRuntime runtime;
    auto store = fresh_store();
    auto bus = std::make_shared<kavo::events::EventBus>(store);
    state.ResumeTiming();
    runtime.block_on([](kavo::events::EventBusPtr bus) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      std::vector<kavo::util::JoinHandle> tasks;
      for (int c = 0; c < kConnections; ++c) {
        // The bus and the index are passed as parameters, not captured. A coroutine keeps its
        // parameters in its frame, while captures live in the lambda object, which is gone at the
        // end of this statement with the task still running.
        tasks.push_back(kavo::util::spawn(
            executor, [](kavo::events::EventBusPtr bus, int c) -> asio::awaitable<void> {
              for (int i = 0; i < kPerConnection; ++i) {
                // The event the webhook builds for this body.
                const std::string stream =
                    "stream-" + std::to_string((c * kPerConnection + i) % kStreams);
                auto event = kavo::events::Event::create(
                                 stream,
                                 kavo::events::UserMessageReceived{
                                     kavo::llm::Message::user("message " + std::to_string(i) +
                                                              " from a bench client"),
                                     "hook"},
                                 "hook")
                                 .with_correlation(kavo::util::Uuid::new_v4());
                // Each task waits for its publish before the next one, so at most 8 are under way
                // at once, like the 8 connections of the webhook rounds.
                if (!co_await bus->publish(std::move(event))) std::abort();
              }
            }(bus, c)));
      }
      // Joins every task, so block_on returns only after all 2000 events are published.
      for (auto& task : tasks) co_await task.join();
    }(bus));
    state.PauseTiming();
    if (rows(store, runtime) != kRequests) std::abort();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRequests);
}
BENCHMARK(BM_BusPublishFrom8Tasks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_WebhookBadSignatures(benchmark::State& state) {
  webhook_round(state, false);
}
BENCHMARK(BM_WebhookBadSignatures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
