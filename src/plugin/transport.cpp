#include "plugin/transport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "plugin/inbound_frame.hpp"
#include "util/async/async_mutex.hpp"
#include "util/async/bounded_queue.hpp"
#include "util/json/value_text.hpp"
#include "util/json/writer.hpp"
#include "util/text/unicode_trim.hpp"
#include "util/text/utf8.hpp"

namespace kavo::plugin {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = JsonRpcTransport::Outcome;
using ReplySlot = util::BoundedQueue<Outcome>;
using WriteResult = std::expected<void, TransportError>;

constexpr std::size_t kReadBuffer = 65536;

}  // namespace

struct JsonRpcTransport::State {
  State(asio::any_io_executor ex, std::unique_ptr<ByteWriter> w, std::unique_ptr<ByteReader> r)
      : executor(ex),
        reader_strand(asio::make_strand(ex)),
        writer(std::move(w)),
        reader(std::move(r)) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> reader_strand;

  // The writer is touched only by the holder of writer_mutex; whole frames are
  // written under it, so two frames never interleave.
  util::AsyncMutex writer_mutex;
  std::unique_ptr<ByteWriter> writer;
  // Set by close_writer before the writer is actually closed: a write that takes
  // the lock afterwards fails at once.
  std::atomic<bool> writer_closed{false};

  std::unique_ptr<ByteReader> reader;
  asio::cancellation_signal reader_cancel;

  // Held for one insertion, removal or the final take-all, never across a wait.
  std::mutex pending_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;

  std::atomic<std::uint64_t> next_id{1};

  // The caller holds writer_mutex.
  void close_writer_locked() {
    writer_closed = true;
    if (writer) writer->close();
  }

  std::shared_ptr<ReplySlot> take_pending(std::uint64_t id) {
    std::lock_guard lock(pending_mutex);
    auto found = pending.find(id);
    if (found == pending.end()) return nullptr;
    auto slot = std::move(found->second);
    pending.erase(found);
    return slot;
  }

  // The reader has ended: every request waiting now fails with Closed.
  void fail_pending() {
    std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> taken;
    {
      std::lock_guard lock(pending_mutex);
      taken.swap(pending);
    }
    for (auto& [id, slot] : taken) slot->close();
  }
};

namespace {

using State = JsonRpcTransport::State;

std::string frame_text(std::optional<std::uint64_t> id, std::string_view method,
                       const std::optional<nlohmann::json>& params) {
  util::JsonWriter out(64 + method.size());
  out.begin_object();
  out.key("jsonrpc").string("2.0");
  if (id) out.key("id").number(*id);
  out.key("method").string(method);
  if (params) {
    out.key("params");
    util::write_json_value(out, *params);
  }
  out.end_object();
  std::string text = std::move(out).take();
  text.push_back('\n');
  return text;
}

std::optional<Clock::time_point> deadline_after(Clock::duration timeout) {
  const auto now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return std::nullopt;
  return now + std::max(timeout, Clock::duration::zero());
}

// Takes the writer lock and writes one whole frame. A write that fails or is
// abandoned half-way may have cut the frame short, which leaves the peer's input
// unusable: the writer is closed then, and later writes fail with Io.
// A request whose deadline passed while it queued for the lock times out
// there: on a busy machine its timer may not have run yet.
asio::awaitable<WriteResult> write_locked(std::shared_ptr<State> state, std::string_view frame,
                                          std::optional<Clock::time_point> deadline = std::nullopt) {
  auto guard = co_await state->writer_mutex.lock();
  if (deadline && Clock::now() >= *deadline) co_return std::unexpected(TransportError::timeout());
  if (state->writer_closed || !state->writer)
    co_return std::unexpected(TransportError::io(std::make_error_code(std::errc::broken_pipe)));
  std::expected<void, std::error_code> written;
  try {
    written = co_await state->writer->write_all(frame);
  } catch (...) {
    state->close_writer_locked();
    throw;
  }
  if (!written) {
    state->close_writer_locked();
    co_return std::unexpected(TransportError::io(written.error()));
  }
  co_return WriteResult{};
}

// As write_locked, bounded by the request's deadline.
asio::awaitable<WriteResult> write_before(std::shared_ptr<State> state, std::string_view frame,
                                          std::optional<Clock::time_point> deadline) {
  if (!deadline) co_return co_await write_locked(std::move(state), frame);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto first =
      co_await (write_locked(std::move(state), frame, deadline) ||
                timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::unexpected(TransportError::timeout());
}

asio::awaitable<Outcome> await_reply(std::shared_ptr<State> state, std::uint64_t id,
                                     std::shared_ptr<ReplySlot> slot,
                                     std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    auto reply = co_await slot->recv();
    if (!reply) co_return std::unexpected(TransportError::closed());
    co_return std::move(*reply);
  }
  auto reply = co_await slot->recv_for(std::max(*deadline - Clock::now(), Clock::duration::zero()));
  if (reply) co_return std::move(*reply);
  if (reply.error() == util::RecvError::closed) co_return std::unexpected(TransportError::closed());
  state->take_pending(id);
  // A reply the reader handed over while the entry was being removed still counts.
  if (auto late = slot->try_recv()) co_return std::move(*late);
  co_return std::unexpected(TransportError::timeout());
}

asio::awaitable<void> write_answer(std::shared_ptr<State> state, std::string frame) {
  (void)co_await write_locked(state, frame);
}

// Answers a request the peer sent: ping with an empty result, anything else with
// "Method not found". The id is echoed as the peer wrote it.
void answer_peer_request(const std::shared_ptr<State>& state, std::string_view method,
                         std::string_view id_text) {
  std::string frame = R"({"jsonrpc":"2.0","id":)";
  frame += id_text;
  frame += method == "ping" ? R"(,"result":{}})"
                            : R"(,"error":{"code":-32601,"message":"Method not found"}})";
  frame.push_back('\n');
  asio::co_spawn(state->executor, write_answer(state, std::move(frame)), asio::detached);
}

// Handles one line; false when the line ends the reader (it is not UTF-8).
bool handle_line(const std::shared_ptr<State>& state, std::string_view line) {
  if (!util::is_valid_utf8(line)) return false;
  const std::string_view text = util::trim_unicode(line);
  if (text.empty()) return true;
  auto frame = parse_inbound_frame(text);
  if (!frame) return true;
  if (frame->method) {
    if (frame->request_id_text) answer_peer_request(state, *frame->method, *frame->request_id_text);
    return true;
  }
  if (!frame->id) return true;
  auto slot = state->take_pending(*frame->id);
  if (!slot) return true;
  if (frame->error) {
    (void)slot->try_put(std::unexpected(TransportError::rpc(
        frame->error->code, std::move(frame->error->message), std::move(frame->error->data))));
  } else {
    (void)slot->try_put(frame->result ? std::move(*frame->result) : nlohmann::json(nullptr));
  }
  return true;
}

asio::awaitable<void> read_loop(std::shared_ptr<State> state) {
  std::vector<char> buffer(kReadBuffer);
  std::string line;
  bool discarding = false;
  bool clean_end = false;
  for (;;) {
    std::expected<std::size_t, std::error_code> count;
    try {
      count = co_await state->reader->read_some(buffer);
    } catch (...) {
      break;
    }
    if (!count) break;
    if (*count == 0) {
      clean_end = true;
      break;
    }
    std::string_view chunk(buffer.data(), *count);
    bool stop = false;
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      if (lf != std::string_view::npos && line.empty() && !discarding) {
        // A whole line inside the buffer is handled where it lies.
        chunk.remove_prefix(lf + 1);
        if (!handle_line(state, piece)) {
          stop = true;
          break;
        }
        continue;
      }
      if (!discarding) {
        if (line.size() + piece.size() > JsonRpcTransport::kMaxLineBytes) {
          discarding = true;
          std::string().swap(line);
        } else {
          line.append(piece);
        }
      }
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      if (discarding) {
        discarding = false;
        continue;
      }
      if (!handle_line(state, line)) {
        stop = true;
        break;
      }
      line.clear();
    }
    if (stop) break;
  }
  if (clean_end && !discarding && !line.empty()) (void)handle_line(state, line);
  state->fail_pending();
}

}  // namespace

JsonRpcTransport::JsonRpcTransport(asio::any_io_executor executor,
                                   std::unique_ptr<ByteWriter> writer,
                                   std::unique_ptr<ByteReader> reader)
    : state_(std::make_shared<State>(executor, std::move(writer), std::move(reader))) {
  asio::co_spawn(state_->reader_strand, read_loop(state_),
                 asio::bind_cancellation_slot(state_->reader_cancel.slot(), asio::detached));
}

JsonRpcTransport::~JsonRpcTransport() {
  close_writer();
  auto state = state_;
  asio::post(state->reader_strand,
             [state] { state->reader_cancel.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<Outcome> JsonRpcTransport::request(std::string method,
                                                   std::optional<nlohmann::json> params,
                                                   Clock::duration timeout) {
  auto state = state_;
  const auto deadline = deadline_after(timeout);
  const std::uint64_t id = state->next_id.fetch_add(1);
  auto slot = std::make_shared<ReplySlot>(1);
  {
    std::lock_guard lock(state->pending_mutex);
    state->pending.emplace(id, slot);
  }
  const std::string frame = frame_text(id, method, params);
  auto written = co_await write_before(state, frame, deadline);
  if (!written) {
    state->take_pending(id);
    co_return std::unexpected(std::move(written.error()));
  }
  co_return co_await await_reply(state, id, std::move(slot), deadline);
}

asio::awaitable<std::expected<void, TransportError>> JsonRpcTransport::notify(
    std::string method, std::optional<nlohmann::json> params) {
  const std::string frame = frame_text(std::nullopt, method, params);
  co_return co_await write_locked(state_, frame);
}

void JsonRpcTransport::close_writer() {
  auto state = state_;
  state->writer_closed = true;
  if (auto guard = state->writer_mutex.try_lock(); guard.owns_lock()) {
    state->close_writer_locked();
    return;
  }
  // A write is under way: the writer is closed once it lets go of the lock.
  asio::co_spawn(
      state->executor,
      [](std::shared_ptr<State> s) -> asio::awaitable<void> {
        auto guard = co_await s->writer_mutex.lock();
        s->close_writer_locked();
      }(state),
      asio::detached);
}

}  // namespace kavo::plugin
