#include "runtime/sentinel_watch.hpp"

#include <algorithm>

#include "util/id/uuid.hpp"

namespace kavo::runtime {
namespace {

bool has_prefix_of(std::string_view line, const std::string& stem) {
  return line.size() >= stem.size() + 2 && line.starts_with(stem) &&
         line.substr(stem.size(), 2) == "__";
}

}  // namespace

SentinelWatch::SentinelWatch(std::string stem, std::vector<std::string> stale,
                             std::string waiting_line)
    : accepted_{std::move(stem)},
      stale_(std::move(stale)),
      waiting_line_(std::move(waiting_line)) {}

SentinelWatch::Line SentinelWatch::classify(std::string_view trimmed, Stream stream) {
  if (!trimmed.starts_with(kMarkerStart)) return {};
  std::lock_guard lock(mutex_);
  for (const auto& stem : accepted_) {
    if (!has_prefix_of(trimmed, stem)) continue;
    (stream == Stream::Out ? ended_out_ : ended_err_) = stem;
    return {Kind::Sentinel, std::string(trimmed.substr(stem.size() + 2))};
  }
  for (const auto& stem : stale_) {
    if (has_prefix_of(trimmed, stem)) return {Kind::Stale, {}};
  }
  if (stream == Stream::Err && !waiting_line_.empty() && trimmed == waiting_line_)
    return {Kind::Waiting, {}};
  return {};
}

std::optional<std::string> SentinelWatch::draw_stem() {
  std::lock_guard lock(mutex_);
  if (accepted_.size() > kMaxResends) return std::nullopt;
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
