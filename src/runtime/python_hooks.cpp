#include "runtime/python_hooks.hpp"

#include <atomic>

namespace kavo::runtime {
namespace {

const PythonHooks* default_hooks() {
  static const PythonHooks none{std::make_shared<config::NoPythonTools>(), nullptr};
  return &none;
}

// Installed hooks are never freed: a runtime built from an earlier reading may
// still be calling through them.
std::atomic<const PythonHooks*> installed{nullptr};

}  // namespace

void install_python_hooks(PythonHooks hooks) {
  if (!hooks.discovery) hooks.discovery = default_hooks()->discovery;
  installed.store(new PythonHooks(std::move(hooks)), std::memory_order_release);
}

const PythonHooks& python_hooks() {
  const PythonHooks* hooks = installed.load(std::memory_order_acquire);
  return hooks != nullptr ? *hooks : *default_hooks();
}

}  // namespace kavo::runtime
