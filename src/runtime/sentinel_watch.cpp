#include "runtime/sentinel_watch.hpp"

#include <algorithm>

#include "util/id/uuid.hpp"

namespace kavo::runtime {
namespace {

bool has_prefix_of(std::string_view line, const std::string& stem) {
  return line.size() >= stem.size() + 2 && line.starts_with(stem) &&
         line.substr(stem.size(), 2) == "__";
}

// A stderr sentinel of `stem` alone on its line, or after a prompt's last
// line (a follow-up's markers follow the prompt the shell printed before
// reading them).
bool ends_with_err_sentinel(std::string_view line, const std::string& stem) {
  return line.size() >= stem.size() + 2 && line.ends_with("__") &&
         line.substr(0, line.size() - 2).ends_with(stem);
}

// Whether `line` is a sentinel line of `stem` on `stream`.
bool is_sentinel_of(std::string_view line, const std::string& stem, SentinelWatch::Stream stream) {
  return stream == SentinelWatch::Stream::Err ? ends_with_err_sentinel(line, stem)
                                              : has_prefix_of(line, stem);
}

}  // namespace

SentinelWatch::SentinelWatch(std::string stem, std::vector<std::string> stale,
                             std::string started_line)
    : accepted_{std::move(stem)},
      stale_(std::move(stale)),
      started_line_(std::move(started_line)) {}

SentinelWatch::Line SentinelWatch::classify(std::string_view trimmed, Stream stream) {
  if (trimmed.find(kMarkerStart) == std::string_view::npos) return {};
  std::lock_guard lock(mutex_);
  for (const auto& stem : accepted_) {
    if (!is_sentinel_of(trimmed, stem, stream)) continue;
    if (stream == Stream::Err) {
      ended_err_ = stem;
      return {Kind::Sentinel, {}};
    }
    ended_out_ = stem;
    return {Kind::Sentinel, std::string(trimmed.substr(stem.size() + 2))};
  }
  for (const auto& stem : stale_) {
    if (is_sentinel_of(trimmed, stem, stream)) return {Kind::Stale, {}};
  }
  // The shell may have printed a question of its own while it read the
  // command's group (zsh's spelling correction), ahead of the line on its own.
  if (stream == Stream::Err && !started_line_.empty() && trimmed.ends_with(started_line_))
    return {Kind::Started, {}};
  return {};
}

std::optional<std::string> SentinelWatch::draw_stem() {
  std::lock_guard lock(mutex_);
  if (accepted_.size() > kMaxFollowUps) return std::nullopt;
  accepted_.push_back("__KAVO_END_" + util::Uuid::new_v4().to_string());
  return accepted_.back();
}

std::vector<std::string> SentinelWatch::stale_after() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> stale = stale_;
  for (const auto& stem : accepted_) {
    if (stem != ended_out_ || stem != ended_err_) stale.push_back(stem);
  }
  if (stale.size() > kStaleStems)
    stale.erase(stale.begin(), stale.end() - static_cast<std::ptrdiff_t>(kStaleStems));
  return stale;
}

}  // namespace kavo::runtime
