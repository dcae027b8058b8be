// libFuzzer target over webhook requests: the first byte picks the sender
// check (none, bearer, HMAC), the lines up to the first empty one are headers
// ("Name: value"), the rest is the body. The handler must answer every input
// with one of its statuses, and a 200 must have stored exactly the message
// (and its pipeline request).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bus/fake_store.hpp"
#include "connectors/http_inbound_handler.hpp"
#include "util/async/runtime.hpp"

namespace {

using namespace kavo;

std::vector<util::HttpHeader> read_headers(std::string_view& text) {
  std::vector<util::HttpHeader> headers;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return headers;
}

connectors::AuthConfig auth_for(std::uint8_t choice) {
  switch (choice % 3) {
    case 0:
      return connectors::AuthNone{};
    case 1:
      return connectors::AuthBearer{"token"};
    default:
      return connectors::AuthHmac{"X-Sig", "secret", "sha256="};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto extract = [] {
    auto compiled = std::make_shared<connectors::CompiledExtract>();
    compiled->stream_id = *connectors::compile_jsonpath("$.s", "extract.stream_id");
    compiled->content = *connectors::compile_jsonpath("$..c", "extract.content");
    compiled->correlation_id = *connectors::compile_jsonpath("$.id", "extract.correlation_id");
    return compiled;
  }();
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto headers = read_headers(text);
  auto store = std::make_shared<events::testing::FakeStore>();
  const connectors::WebhookState state{"hook",   "message",
                                       "triage", auth_for(data[0]),
                                       extract,  std::make_shared<events::EventBus>(store)};
  util::CurrentThreadRuntime runtime;
  const auto reply = runtime.block_on(connectors::handle_webhook(state, headers, text));
  const std::size_t stored = store->rows().size();
  const bool sound = reply.status == 200 ? reply.body.empty() && stored == 2
                                         : (reply.status == 400 || reply.status == 401) &&
                                               stored == 0 && !reply.body.empty();
  if (!sound) std::abort();
  return 0;
}
