/*
 * Writes events, from a store or from a vector in memory, as text to a callback. list_events has
 * two paths: a named stream is read in one call and handed to list_run_span, while the whole log
 * is read page by page. Both filter by kind and gather their output in Chunks, which does not
 * flush when destroyed, so a function using it must call flush before it reports success. The
 * limit counts selected events in list_run_span, but events read, before the filter, in the log
 * listings.
 */
#include "cli/event_listing.hpp"

#include <algorithm>
#include <vector>

#include "cli/display_text.hpp"
#include "cli/event_display.hpp"
#include "util/text/escape_controls.hpp"

namespace kavo::cli {
namespace {

using events::Event;
using events::store::EventStorePtr;

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Events read per store call: enough to amortise the call, few enough that a
// long raw listing never holds much of the log at once.
constexpr std::uint64_t kPageSize = 1000;

// Gathers a listing's text in one reused buffer and hands it to the sink in
// pieces of about 64 KiB: long listings then never build large strings.
class Chunks {
 public:
  // The extra 8192 bytes take the text that carries the buffer past kChunk, so an overshoot up to
  // that size needs no new allocation.
  explicit Chunks(const WriteText& write) : write_(write) { buffer_.reserve(kChunk + 8192); }
  std::string& text() { return buffer_; }
  // Hands the buffer over once it is full enough.
  void settle() {
    // Called between events, so a piece never ends inside one; a single long event can make a
    // piece larger than kChunk.
    if (buffer_.size() >= kChunk) flush();
  }
  void flush() {
    if (buffer_.empty()) return;
    write_(buffer_);
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  // Held by reference, so the callback must outlive this object.
  const WriteText& write_;
  std::string buffer_;
};

std::string one_line(std::string_view text) {
  return util::escape_controls(text, util::Newline::Replace);
}

bool selected(const Event& event, const std::optional<std::string>& kind) {
  return !kind || event.kind.kind_tag() == *kind;
}

// Raw output is serialised from the event here, whereas list_log_raw copies the JSON text it gets
// from the store.
void append_event(std::string& out, const Event& event, const EventListOptions& options) {
  if (options.raw) {
    out += event.to_json_text();
    out += '\n';
  } else {
    append_event_lines(out, event, options.verbose);
  }
}

void append_body_lines(std::string& out, std::string_view body, std::string_view indent, bool dim) {
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    const bool ended = end != std::string_view::npos;
    std::string_view line = body.substr(0, end);
    body.remove_prefix(ended ? end + 1 : body.size());
    // A CR is dropped only in front of a LF; at the end of an unfinished last line it stays.
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    out.append(indent).append("  ");
    if (dim) out.append(kDim);
    // The reset is written even without dim, so that no styling carries over into the next line.
    out.append(line).append(kReset).append("\n");
  }
}

boost::asio::awaitable<CommandResult> list_stream(EventStorePtr store,
                                                  const EventListOptions& options,
                                                  const WriteText& write) {
  // The caller must have checked that options.stream is set, as list_events does.
  const std::string& stream = *options.stream;
  auto events = co_await store->read_stream(stream, 1);
  if (!events) co_return std::unexpected("failed to read stream: " + events.error().message());
  co_return list_run_span(stream, *events, options, write);
}

// Returns the header as text instead of writing it, so a failed stream listing leaves no
// half-written header behind.
boost::asio::awaitable<std::expected<std::string, std::string>> store_header(EventStorePtr store,
                                                                             std::uint64_t limit) {
  auto streams = co_await store->list_streams();
  if (!streams) co_return std::unexpected("failed to list streams: " + streams.error().message());
  std::string out;
  out.append(kBold).append("Event store").append(kReset).append(": ");
  out.append(std::to_string(streams->size())).append(" stream(s), showing up to ");
  out.append(std::to_string(limit)).append(" event(s)\n");
  for (const auto& [stream, count] : *streams) {
    out.append("  ").append(kDim).append(one_line(stream)).append(kReset).append(": ");
    out.append(std::to_string(count)).append(" event(s)\n");
  }
  out += '\n';
  co_return out;
}

// The first `limit` events of the log as JSON lines, page by page, each the
// text the store keeps for it.
boost::asio::awaitable<CommandResult> list_log_raw(EventStorePtr store,
                                                   const EventListOptions& options,
                                                   const WriteText& write) {
  // The global sequence of the last event read. The paging relies on the store returning only
  // events after it; otherwise each page would repeat the last event of the one before.
  std::uint64_t position = 0;
  std::uint64_t remaining = options.limit;
  Chunks chunks(write);
  while (remaining > 0) {
    // A limit of 2500 asks for 1000, 1000 and then 500 events.
    const std::uint64_t wanted = std::min(remaining, kPageSize);
    auto page = co_await store->read_all_json_with_global_seq(position, wanted);
    if (!page) co_return std::unexpected("failed to read events: " + page.error().message());
    if (page->empty()) break;
    // `remaining` is unsigned, so this relies on a page never holding more than `wanted`; a larger
    // one would wrap it to a huge number.
    remaining -= page->size();
    position = page->back().global_seq;
    for (const events::store::StoredEventJson& event : *page) {
      if (options.kind && event.kind_tag != *options.kind) continue;
      chunks.text().append(event.json).append("\n");
      chunks.settle();
    }
    // A short page means the log has ended, which saves a further call that would return nothing.
    if (page->size() < wanted) break;
  }
  chunks.flush();
  co_return CommandResult{};
}

// The first `limit` events of the log as lines for people, page by page; the
// header is written just before the first selected event, so an empty
// selection writes none.
boost::asio::awaitable<CommandResult> list_log(EventStorePtr store, const EventListOptions& options,
                                               const WriteText& write) {
  if (options.raw) co_return co_await list_log_raw(std::move(store), options, write);
  std::uint64_t position = 0;
  std::uint64_t remaining = options.limit;
  bool any = false;
  Chunks chunks(write);
  while (remaining > 0) {
    const std::uint64_t wanted = std::min(remaining, kPageSize);
    auto page = co_await store->read_all_with_global_seq(position, wanted);
    // Pieces already handed to the callback stay written when a later page fails; text still in
    // the buffer is dropped.
    if (!page) co_return std::unexpected("failed to read events: " + page.error().message());
    if (page->empty()) break;
    remaining -= page->size();
    position = page->back().first;
    for (const auto& [global, event] : *page) {
      if (!selected(event, options.kind)) continue;
      if (!any) {
        // The store pointer is passed on without a move, because the next page still needs it.
        auto header = co_await store_header(store, options.limit);
        if (!header) co_return std::unexpected(std::move(header.error()));
        chunks.text() += *header;
      }
      any = true;
      append_event_lines(chunks.text(), event, options.verbose);
      chunks.settle();
    }
    if (page->size() < wanted) break;
  }
  chunks.flush();
  // Without a selected event the buffer was empty and the flush wrote nothing, so this sentence
  // stands alone.
  if (!any) write("No events in the store.\n");
  co_return CommandResult{};
}

}  // namespace

CommandResult list_run_span(std::string_view run_id, const std::vector<Event>& events,
                            const EventListOptions& options, const WriteText& write) {
  // Chosen before anything is written because the heading states their number. The pointers refer
  // into `events`, which must stay unchanged during the call.
  std::vector<const Event*> chosen;
  for (const Event& event : events) {
    if (chosen.size() >= options.limit) break;
    if (selected(event, options.kind)) chosen.push_back(&event);
  }
  if (chosen.empty()) {
    // Raw mode stays silent, so that its readers find only JSON lines.
    if (!options.raw) write("No events found in stream '" + one_line(run_id) + "'.\n");
    return CommandResult{};
  }
  Chunks chunks(write);
  // Stays valid across settle and flush, which empty this same string and never replace it.
  std::string& out = chunks.text();
  if (!options.raw) {
    out.append(kBold).append("Stream '").append(one_line(run_id)).append("'").append(kReset);
    out.append(": ").append(std::to_string(chosen.size())).append(" event(s)");
    if (options.kind) {
      out.append(" ").append(kDim).append("(filtered: ").append(one_line(*options.kind));
      out.append(")").append(kReset);
    }
    out.append("\n\n");
  }
  for (const Event* event : chosen) {
    append_event(out, *event, options);
    chunks.settle();
  }
  chunks.flush();
  return CommandResult{};
}

void append_event_lines(std::string& out, const Event& event, bool verbose) {
  const EventDisplay display = describe_event(event, PayloadTexts::TerminalSafe);
  // Depth 2 indents the heading by four blanks, and append_body_lines adds two more for the body.
  const std::string indent(2 * static_cast<std::size_t>(display.depth), ' ');
  out.append(indent).append(kDim).append("#");
  append_padded(out, std::to_string(event.sequence), 4);
  out += ' ';
  append_utc_clock(out, event.timestamp);
  // The reset ends the dim style before tone and bold begin. For tone 0 the colour is empty and
  // the kind is simply bold.
  out.append(kReset).append(" ").append(tone_colour(display.tone)).append(kBold);
  out.append(event.kind.kind_tag()).append(kReset).append(" ").append(kDim).append("source=");
  out.append(one_line(event.source)).append(kReset).append("\n");
  append_body_lines(out, verbose ? display.detail : display.summary, indent, display.tone != 0);
}

// Options and callback are taken by value so that they live in this coroutine's frame. The inner
// coroutines take them by reference, which holds because they are awaited here and finish before
// the frame goes away.
boost::asio::awaitable<CommandResult> list_events(EventStorePtr store, EventListOptions options,
                                                  WriteText write) {
  if (options.stream) co_return co_await list_stream(std::move(store), options, write);
  co_return co_await list_log(std::move(store), options, write);
}

}  // namespace kavo::cli
