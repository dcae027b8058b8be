// The HTTP connector and output against a loopback server in this process.
// Polling: one poll_once of a 4 KB feed of 20 items whose filter rejects every
// item (parse, paths, filters and cursor run; nothing is stored), against one
// reused keep-alive libcurl handle fetching the same URL into a string.
// Posting: one http_post delivery (render, request, outcome stored in a SQLite
// file), against a bare libcurl POST of the same bytes plus one
// EventBus::publish of an equal outcome event.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "connectors/context.hpp"
#include "connectors/http_common.hpp"
#include "connectors/http_poll.hpp"
#include "connectors/http_post.hpp"
#include "connectors/sink_loop.hpp"
#include "events/bus.hpp"
#include "events/store/factory.hpp"
#include "support/bench_dir.hpp"
#include "util/async/runtime.hpp"
#include "util/http_server/http_server.hpp"
#include "util/yaml/record_reader.hpp"

namespace {

using namespace kavo;
namespace asio = boost::asio;

// Twenty updates of about 200 bytes each.
std::string feed_body() {
  std::string body = R"({"ok":true,"result":[)";
  for (int i = 1; i <= 20; ++i) {
    if (i > 1) body += ",";
    // Item 1 has update_id 1001, chat 5001, user1 and a text of sixty b's; item 20 ends the feed
    // with update_id 1020, on which the cursor check in BM_Poll_Once depends.
    body += R"({"update_id":)" + std::to_string(1000 + i) + R"(,"message":{"message_id":)" +
            std::to_string(i) + R"(,"chat":{"id":)" + std::to_string(5000 + i) +
            R"(,"type":"private"},"from":{"id":)" + std::to_string(700 + i) +
            R"(,"username":"user)" + std::to_string(i) + R"("},"date":1741000000,"text":")" +
            std::string(60, 'a' + static_cast<char>(i % 26)) + R"("}})";
  }
  return body + "]}";
}

// The loopback server, on a worker thread of its own.
struct Loopback {
  // Binding comes before serving and before base is built, because the port is known only once the
  // socket is bound.
  Loopback() {
    std::vector<util::HttpRoute> routes;
    const std::string body = feed_body();
    // The handler keeps one copy of the body and hands another to the inner coroutine as a
    // parameter. That copy lives in the coroutine's frame and can be moved into the response,
    // while the handler's own stays whole for the next request.
    routes.push_back({"GET", "/feed", [body](util::HttpServerRequest) {
                        return [](std::string b) -> asio::awaitable<util::HttpServerResponse> {
                          co_return util::HttpServerResponse{
                              200, {{"Content-Type", "application/json"}}, std::move(b)};
                        }(body);
                      }});
    // The path is fixed, so it must match what the output's URL template gives for the stream id
    // set in trigger(), "run-1".
    routes.push_back({"POST", "/hook/run-1",
                      [](util::HttpServerRequest) -> asio::awaitable<util::HttpServerResponse> {
                        co_return util::HttpServerResponse{200, {}, {}};
                      }});
    // Port 0 asks the system for any free port, so runs do not collide on a fixed one.
    auto bound = util::HttpServer::bind(
        runtime.executor(), *util::parse_socket_address("127.0.0.1:0"), std::move(routes));
    if (!bound) std::abort();
    server = *bound;
    served = util::spawn(runtime.executor(), server->serve());
    base = "http://127.0.0.1:" + std::to_string(server->local_address().port);
  }
  // The server is told to stop before its task is joined; the other way round, the join would wait
  // for a loop nobody had asked to end.
  ~Loopback() {
    server->stop();
    runtime.block_on(served.join());
  }
  // Declared first and so destroyed last, after the server and the task handle that use it.
  util::MultiThreadRuntime runtime{1};
  std::shared_ptr<util::HttpServer> server;
  util::JoinHandle served;
  std::string base;
};

// Parses inline YAML into the value that the config readers take. The callback fills the local
// through a reference, and text that fails to parse aborts.
util::YamlValue yaml(const std::string& text) {
  util::YamlValue value;
  auto read = util::read_yaml_document(
      text, [&](util::YamlRecordReader& r, util::YamlNodeId n) { return r.read_value(n, value); });
  if (!read) std::abort();
  return value;
}

events::EventBusPtr file_bus(const std::filesystem::path& file) {
  auto store = events::store::open_store(events::store::StoreBackend::Sqlite{file});
  if (!store) std::abort();
  return std::make_shared<events::EventBus>(std::move(*store));
}

// A reused easy handle, so its connection stays open between requests.
struct Curl {
  // libcurl is given a pointer to the member received, so a Curl must stay where it was built: a
  // copy or a move would leave the handle writing into the old object.
  Curl() : easy(curl_easy_init()) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Curl::append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    // Keeps libcurl from using signals for its timeouts, which matters in a process with more than
    // one thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  }
  // libcurl does not copy the header list, so it has to last as long as the requests that use it.
  // Freeing a null list does nothing, which covers a handle with no headers set.
  ~Curl() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
  // libcurl may deliver one body in several pieces, hence the append. Returning any other number
  // than the bytes given would make it fail the transfer.
  static std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }
  void perform() {
    // Without this the bodies of all iterations would pile up in one string; clearing it usually
    // keeps the memory for the next response.
    received.clear();
    if (curl_easy_perform(easy) != CURLE_OK) std::abort();
  }
  CURL* easy;
  curl_slist* headers = nullptr;
  std::string received;
};

void BM_Poll_Once(benchmark::State& state) {
  Loopback loopback;
  bench::BenchDir dir("poll");
  // The feed's user names run from user1 to user20, so a filter asking for "nobody" turns every
  // item down, while the cursor still reads update_id from them.
  auto config = connectors::read_http_poll_config(yaml(
      "{type: http_poll, url: '" + loopback.base +
      "/feed', extract: {items: '$.result[*]', stream_id: '$.message.chat.id', "
      "content: '$.message.text'}, cursor: {param: offset, from_item: '$.update_id', plus_one: "
      "true}, filter: {'$.message.from.username': {equals: nobody}}}"));
  if (!config) std::abort();
  auto compiled = connectors::compile_http_poll(*config);
  if (!compiled) std::abort();
  // The state is filled by hand from the config and its compiled form, so poll_once can be called
  // directly, one poll per iteration.
  connectors::PollState poll;
  poll.name = "feed";
  poll.url = config->url;
  poll.method = "GET";
  poll.cursor = config->cursor;
  poll.compiled = *compiled;
  poll.client = *connectors::make_poll_client(5);
  poll.bus = file_bus(dir.path() / "events.db");
  util::CurrentThreadRuntime rt;
  for (auto _ : state) {
    // Each poll starts with no cursor and the returned one is not passed on, so all iterations do
    // the same work. The expected value is the last update_id plus one, 1020 + 1 = 1021, which
    // also shows that rejected items move the cursor.
    auto next = rt.block_on(connectors::poll_once(poll, std::nullopt));
    if (!next || next->value_or("") != "1021") std::abort();
  }
}
// Wall time is used because the server answers on another thread, and the waiting would not show
// in this thread's CPU time.
BENCHMARK(BM_Poll_Once)->UseRealTime();

void BM_Poll_BareCurlFetch(benchmark::State& state) {
  Loopback loopback;
  Curl curl;
  const std::string url = loopback.base + "/feed";
  curl_easy_setopt(curl.easy, CURLOPT_URL, url.c_str());
  for (auto _ : state) {
    curl.perform();
    benchmark::DoNotOptimize(curl.received.size());
  }
}
BENCHMARK(BM_Poll_BareCurlFetch)->UseRealTime();

// The quotes and the line feed give tojson something to escape. The correlation id must be set,
// since BM_Post_BareCurlAndPublish dereferences it.
events::Event trigger() {
  auto event = events::Event::create(
      "run-1", events::ResponseReady{"conv", "the answer, with \"quotes\"\nand a line"}, "agent");
  event.correlation_id = util::Uuid::new_v4();
  return event;
}

void BM_Post_Delivery(benchmark::State& state) {
  Loopback loopback;
  bench::BenchDir dir("post");
  auto bus = file_bus(dir.path() / "events.db");
  auto config = connectors::read_http_post_config(
      yaml("{type: http_post, url: '" + loopback.base +
           "/hook/{{ event.stream_id | urlencode }}', on: [ResponseReady], "
           "headers: {Content-Type: application/json}, body_template: '{{ event | tojson }}'}"));
  if (!config) std::abort();
  auto templates = connectors::compile_post_templates(*config);
  if (!templates) std::abort();
  // Config, templates and client are made once, so an iteration pays only for building the
  // context, the delivery and storing its outcome.
  connectors::PostDelivery delivery{
      *config, "POST", std::make_shared<const util::TemplateEnv>(std::move(*templates)),
      *connectors::make_post_client(), connectors::timer_sleeper()};
  const events::Event event = trigger();
  util::CurrentThreadRuntime rt;
  for (auto _ : state) {
    // The coroutine reaches its locals through the lambda's reference captures; the lambda lasts
    // until the end of this statement, and block_on returns before that.
    rt.block_on([&]() -> asio::awaitable<void> {
      auto outcome = co_await connectors::deliver_http_post(
          delivery, connectors::event_template_context(event));
      if (!outcome) std::abort();
      co_await connectors::publish_outcome(*bus, event, "hook", "http_post", std::move(outcome));
    }());
  }
}
BENCHMARK(BM_Post_Delivery)->UseRealTime();

void BM_Post_BareCurlAndPublish(benchmark::State& state) {
  Loopback loopback;
  bench::BenchDir dir("post-bare");
  auto bus = file_bus(dir.path() / "events.db");
  const events::Event event = trigger();
  // The very bytes the output sends.
  util::TemplateEnv env;
  if (!env.add("body", "{{ event | tojson }}")) std::abort();
  // Rendered once, outside the loop, from the same template text as body_template in
  // BM_Post_Delivery, so rendering is a cost of the other side only.
  const std::string body =
      *connectors::render_event_template(env, "body", connectors::event_template_context(event));
  const std::string url = loopback.base + "/hook/run-1";
  Curl curl;
  // Kept in the Curl object so that its destructor frees the list.
  curl.headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.easy, CURLOPT_HTTPHEADER, curl.headers);
  // libcurl keeps only the pointer, so body must outlive every perform(). Setting this option also
  // turns the request into a POST.
  curl_easy_setopt(curl.easy, CURLOPT_POSTFIELDS, body.data());
  // With the size given, libcurl does not measure the body with strlen.
  curl_easy_setopt(curl.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  util::CurrentThreadRuntime rt;
  for (auto _ : state) {
    curl.perform();
    // A new event is made each time, with the trigger's stream and correlation id, and its
    // publishing is timed together with the request.
    auto outcome =
        events::Event::create(
            "run-1", events::OutboundDispatched{"hook", "http_post", 200, "response_ready"}, "hook")
            .with_correlation(*event.correlation_id);
    if (!rt.block_on(bus->publish(std::move(outcome)))) std::abort();
  }
}
BENCHMARK(BM_Post_BareCurlAndPublish)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
