#include "util/cancellation/cancellation_token.hpp"

#include <mutex>
#include <vector>

#include "util/async/oneshot.hpp"

namespace kavo::util {

struct CancellationToken::State {
  OneShot signal;
  std::mutex mutex;  // guards children and cancelled
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;

  void cancel() {
    std::vector<std::weak_ptr<State>> taken;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      taken.swap(children);
    }
    signal.set();
    // Children are cancelled outside the lock: each takes its own.
    for (auto& weak : taken) {
      if (auto child = weak.lock()) child->cancel();
    }
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  state_->cancel();
}

bool CancellationToken::is_cancelled() const {
  return state_->signal.is_set();
}

asio::awaitable<void> CancellationToken::wait() const {
  auto state = state_;
  co_await state->signal.wait();
}

CancellationToken CancellationToken::child() const {
  auto made = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      // Drop the entries of children already gone, so a long-lived parent
      // handing out many short-lived children does not grow without end.
      std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
      state_->children.push_back(made);
      return CancellationToken(std::move(made));
    }
  }
  made->cancel();
  return CancellationToken(std::move(made));
}

}  // namespace kavo::util
