// Probe commands of the event store: each opens the store file named on the
// command line, runs one operation on a current-thread runtime and prints the
// result; a failure prints the error's display on standard error and exits 1.
#include <charconv>
#include <iostream>
#include <sstream>

#include "events/event_json_read.hpp"
#include "events/store/factory.hpp"
#include "probe.hpp"
#include "util/async/runtime.hpp"
#include "util/json/writer.hpp"

namespace kavo::probe {
namespace {

using events::store::EventStorePtr;
using events::store::StoreBackend;

// Gives store operations a thin command each: check the argument count, name the store call in a
// lambda, and choose a printer. The helper with_store joins these by opening the file, driving the
// awaitable to its end and turning an error into exit status 1. The append command works without
// it because it keeps one store open over many input lines, and backend and open take a store
// setting instead of a database file. Numeric arguments pass through parse_u64, which refuses
// signs, overflow and trailing text such as "12x".
std::optional<std::uint64_t> parse_u64(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<EventStorePtr> open_file(const std::string& path) {
  auto store = events::store::open_store(StoreBackend::Sqlite{path});
  if (!store) {
    // The reason is printed here, so callers that get nothing back just return 1.
    fail(store.error().message());
    return std::nullopt;
  }
  return std::move(*store);
}

// Opens DB (the first argument), runs `operation` on the store and hands its
// successful result to `print`.
template <typename Operation, typename Print>
int with_store(const std::string& db, Operation operation, Print print) {
  // Declared before the runtime, so the store pointer is destroyed after it.
  auto store = open_file(db);
  if (!store) return 1;
  util::CurrentThreadRuntime runtime;
  // Operations may capture the caller's arguments by reference, since block_on returns only when
  // the awaitable has finished.
  auto result = runtime.block_on(operation(*store));
  if (!result) return fail(result.error().message());
  // A void result has no value to dereference, so its printer takes no argument; the checkpoint
  // command relies on this branch.
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    print();
  } else {
    print(*result);
  }
  return 0;
}

void print_events(const std::vector<events::Event>& events) {
  for (const auto& event : events) std::cout << event.to_json_text() << '\n';
}

// Each line of standard input is one event's JSON, appended as read; the
// sequences assigned are printed one per line.
constexpr std::string_view kAppendUsage = "append DB";
int append(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error(kAppendUsage);
  // Opened before standard input is read, so a store that cannot be opened is reported without
  // waiting for input.
  auto store = open_file(args[0]);
  if (!store) return 1;
  const auto text = read_stdin();
  if (!text) return 1;
  util::CurrentThreadRuntime runtime;
  std::istringstream input(*text);
  for (std::string line; std::getline(input, line);) {
    if (line.empty()) continue;
    auto event = events::parse_event_json(line);
    // Stops at the first bad line without undoing earlier ones. With three lines and a malformed
    // second, the first stays appended and its sequence printed, the third is never tried, and the
    // status is 1.
    if (!event) return fail("serialization error: " + event.error().display());
    auto sequence = runtime.block_on((*store)->append(*event));
    if (!sequence) return fail(sequence.error().message());
    // The flush makes each sequence visible as soon as its append succeeds, even if a later line
    // fails.
    std::cout << *sequence << '\n' << std::flush;
  }
  return 0;
}

constexpr std::string_view kReadUsage = "read DB STREAM FROM";
int read(std::span<const std::string> args) {
  if (args.size() != 3) return usage_error(kReadUsage);
  const auto from = parse_u64(args[2]);
  if (!from) return usage_error(kReadUsage);
  return with_store(
      args[0], [&](const EventStorePtr& s) { return s->read_stream(args[1], *from); },
      print_events);
}

constexpr std::string_view kReadAllUsage = "read-all DB AFTER LIMIT";
int read_all(std::span<const std::string> args) {
  if (args.size() != 3) return usage_error(kReadAllUsage);
  const auto after = parse_u64(args[1]);
  const auto limit = parse_u64(args[2]);
  if (!after || !limit) return usage_error(kReadAllUsage);
  return with_store(
      args[0], [&](const EventStorePtr& s) { return s->read_all_with_global_seq(*after, *limit); },
      [](const auto& pairs) {
        // Unlike the read command, each line starts with the number paired with the event, then a
        // space and the JSON.
        for (const auto& [id, event] : pairs)
          std::cout << id << ' ' << event.to_json_text() << '\n';
      });
}

constexpr std::string_view kVerifyUsage = "verify DB STREAM";
int verify(std::span<const std::string> args) {
  if (args.size() != 2) return usage_error(kVerifyUsage);
  // An error from verify_chain ends in status 1 with nothing on standard output, so a printed
  // number means that the call succeeded.
  return with_store(
      args[0], [&](const EventStorePtr& s) { return s->verify_chain(args[1]); },
      [](std::uint64_t n) { std::cout << n << '\n'; });
}

// Takes the pointer by value so that the coroutine's frame holds its own copy across the awaits.
boost::asio::awaitable<events::store::StoreResult<std::string>> stats_lines(EventStorePtr store) {
  auto max = co_await store->max_global_seq();
  if (!max) co_return std::unexpected(std::move(max.error()));
  auto streams = co_await store->list_streams();
  if (!streams) co_return std::unexpected(std::move(streams.error()));
  auto heads = co_await store->list_stream_heads();
  if (!heads) co_return std::unexpected(std::move(heads.error()));
  // Text is put together only after all three reads have succeeded, so a failure prints no partial
  // output.
  std::string out = "{\"max_global_seq\":" + std::to_string(*max) + "}\n";
  // Produces one object per line, such as {"stream":"a","count":3}. The name goes through
  // append_json_string because it may contain characters that JSON must escape.
  for (const auto& [stream, count] : *streams) {
    out += "{\"stream\":";
    util::append_json_string(out, stream);
    out += ",\"count\":" + std::to_string(count) + "}\n";
  }
  for (const auto& head : *heads) {
    out += "{\"head\":";
    util::append_json_string(out, head);
    out += "}\n";
  }
  co_return out;
}

constexpr std::string_view kStatsUsage = "stats DB";
int stats(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error(kStatsUsage);
  // Every line already ends in a line feed, so the printer adds none.
  return with_store(args[0], stats_lines, [](const std::string& text) { std::cout << text; });
}

constexpr std::string_view kCountUsage = "count DB STREAM [TAG]";
int count(std::span<const std::string> args) {
  if (args.size() != 2 && args.size() != 3) return usage_error(kCountUsage);
  // Left empty without a third argument, which keeps "no tag" distinct from a tag that is an empty
  // string.
  std::optional<std::string> tag;
  if (args.size() == 3) tag = args[2];
  return with_store(
      args[0], [&](const EventStorePtr& s) { return s->count(args[1], tag); },
      [](std::uint64_t n) { std::cout << n << '\n'; });
}

constexpr std::string_view kLastSeqUsage = "last-seq DB STREAM";
int last_seq(std::span<const std::string> args) {
  if (args.size() != 2) return usage_error(kLastSeqUsage);
  return with_store(
      args[0], [&](const EventStorePtr& s) { return s->last_sequence(args[1]); },
      [](std::uint64_t n) { std::cout << n << '\n'; });
}

constexpr std::string_view kCheckpointUsage = "checkpoint DB";
int checkpoint(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error(kCheckpointUsage);
  return with_store(
      args[0], [](const EventStorePtr& s) { return s->checkpoint(); }, [] { std::cout << "ok\n"; });
}

constexpr std::string_view kUnansweredUsage = "unanswered DB REQUEST_TAG REPLY_TAG";
int unanswered(std::span<const std::string> args) {
  if (args.size() != 3) return usage_error(kUnansweredUsage);
  return with_store(
      args[0], [&](const EventStorePtr& s) { return s->find_unanswered(args[1], args[2]); },
      print_events);
}

// STORE "-" stands for an absent setting.
constexpr std::string_view kBackendUsage = "backend ROOT STORE";
int backend(std::span<const std::string> args) {
  if (args.size() != 2) return usage_error(kBackendUsage);
  std::optional<std::string> setting;
  if (args[1] != "-") setting = args[1];
  // Only resolves the setting against ROOT and prints the outcome; this command opens no store and
  // needs no runtime.
  auto resolved = events::store::resolve_store_backend(setting, args[0]);
  if (!resolved) return fail(resolved.error().message());
  std::cout << resolved->debug_string() << '\n';
  return 0;
}

// LOCATION is a store setting, resolved under the current directory.
constexpr std::string_view kOpenUsage = "open LOCATION [--async]";
int open(std::span<const std::string> args) {
  if (args.empty() || args.size() > 2) return usage_error(kOpenUsage);
  const bool async = args.size() == 2;
  if (async && args[1] != "--async") return usage_error(kOpenUsage);
  auto resolved = events::store::resolve_store_backend(args[0], std::filesystem::current_path());
  if (!resolved) return fail(resolved.error().message());
  // Starts out as an error because a default-constructed std::expected would count as a success.
  // Both branches below replace it.
  events::store::StoreResult<EventStorePtr> store =
      std::unexpected(events::store::StoreError::connection("not opened"));
  if (async) {
    // This runtime ends with the block while the store result lives on; afterwards the result is
    // only checked for an error.
    util::CurrentThreadRuntime runtime;
    store = runtime.block_on(events::store::open_store_async(std::move(*resolved)));
  } else {
    store = events::store::open_store(std::move(*resolved));
  }
  if (!store) return fail(store.error().message());
  std::cout << "ok\n";
  return 0;
}

// Registration happens during static initialization, so every command must be a plain function
// that needs no earlier setup.
KAVO_PROBE_COMMAND("append", kAppendUsage, append);
KAVO_PROBE_COMMAND("read", kReadUsage, read);
KAVO_PROBE_COMMAND("read-all", kReadAllUsage, read_all);
KAVO_PROBE_COMMAND("verify", kVerifyUsage, verify);
KAVO_PROBE_COMMAND("stats", kStatsUsage, stats);
KAVO_PROBE_COMMAND("count", kCountUsage, count);
KAVO_PROBE_COMMAND("last-seq", kLastSeqUsage, last_seq);
KAVO_PROBE_COMMAND("backend", kBackendUsage, backend);
KAVO_PROBE_COMMAND("open", kOpenUsage, open);
KAVO_PROBE_COMMAND("unanswered", kUnansweredUsage, unanswered);
KAVO_PROBE_COMMAND("checkpoint", kCheckpointUsage, checkpoint);

}  // namespace
}  // namespace kavo::probe
