// Which lines of a session's output end one command's read, which are dropped,
// and which say that the shell has read the command's group and starts it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::runtime {

// Every stem and the started line start with this; a line without it is text.
inline constexpr std::string_view kMarkerStart = "__KAVO_";
// The stems of earlier commands a session keeps dropping the lines of.
inline constexpr std::size_t kStaleStems = 8;
// How often one command's follow-up may be written.
inline constexpr std::size_t kMaxFollowUps = 2;

// One command's read. Its sentinels are those of its stem, and of each stem
// a follow-up was written with. Sentinel lines of stems that earlier
// commands gave up on (a follow-up was written, or their markers never ran)
// may still come, and are dropped wherever they do: they are no command's
// output. A follow-up's stderr sentinel may come at the end of the line the
// shell's prompt began, which is dropped with it. Both streams are classified
// at once, possibly from two threads.
class SentinelWatch {
 public:
  enum class Stream { Out, Err };
  enum class Kind {
    Text,      // output of the command
    Sentinel,  // ends the stream's read; `rest` follows the prefix
    Stale,     // a sentinel line of an earlier stem: dropped
    Started,   // the shell has read the command's group whole and starts it;
               // what comes before it on its line is output
  };
  struct Line {
    Kind kind = Kind::Text;
    std::string rest;
  };

  // `started_line` is empty when the frame has none.
  SentinelWatch(std::string stem, std::vector<std::string> stale, std::string started_line);

  // A line of `stream`, white space trimmed at both ends.
  [[nodiscard]] Line classify(std::string_view trimmed, Stream stream);

  // A fresh stem, accepted from now on, for a follow-up's markers; none once
  // kMaxFollowUps were drawn.
  [[nodiscard]] std::optional<std::string> draw_stem();

  // The stems whose lines may still come once the read has ended: those of
  // earlier commands, then this command's but the one both streams ended
  // with; the latest kStaleStems.
  [[nodiscard]] std::vector<std::string> stale_after() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> accepted_;
  std::vector<std::string> stale_;
  const std::string started_line_;
  std::optional<std::string> ended_out_;
  std::optional<std::string> ended_err_;
};

}  // namespace kavo::runtime
