// The process's Python tool discovery: one per process, as the interpreter is.
#include <atomic>

#include "config/loader.hpp"

namespace kavo::config {
namespace {

using DiscoveryPtr = std::shared_ptr<PythonToolDiscovery>;

const DiscoveryPtr* none() {
  static const DiscoveryPtr no_tools = std::make_shared<NoPythonTools>();
  return &no_tools;
}

// An installed discovery is never freed: a load that read it may still run.
std::atomic<const DiscoveryPtr*> installed{nullptr};

}  // namespace

void install_python_tool_discovery(DiscoveryPtr discovery) {
  if (!discovery) discovery = *none();
  installed.store(new DiscoveryPtr(std::move(discovery)), std::memory_order_release);
}

DiscoveryPtr python_tool_discovery() {
  const DiscoveryPtr* current = installed.load(std::memory_order_acquire);
  return current != nullptr ? *current : *none();
}

}  // namespace kavo::config
