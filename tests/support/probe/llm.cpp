// Probe commands of the LLM providers.
//   chat openai|anthropic BASE_URL MODEL KEY|- REQUEST_JSON_FILE [--timeout-ms N]
//   provider-debug openai|anthropic BASE_URL MODEL KEY
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "probe.hpp"
#include "util/async_runtime.hpp"
#include "util/http_client.hpp"
#include "util/json_writer.hpp"

namespace kavo::probe {
namespace {

constexpr std::string_view kChatUsage =
    "chat openai|anthropic BASE_URL MODEL KEY|- REQUEST_JSON_FILE [--timeout-ms N]";
constexpr std::string_view kDebugUsage = "provider-debug openai|anthropic BASE_URL MODEL KEY";

using nlohmann::json;

llm::ContentPart read_part(const json& part) {
  if (part.contains("Text")) return llm::ContentPart::text(part.at("Text").get<std::string>());
  const json& image = part.at("ImageBase64");
  return llm::ContentPart::image_base64(image.at("media_type").get<std::string>(),
                                        image.at("data").get<std::string>());
}

// The externally tagged Message JSON, read loosely: this is test input.
llm::Message read_message(const json& message) {
  if (message.contains("System"))
    return llm::Message::system(message.at("System").get<std::string>());
  if (message.contains("User")) return llm::Message::user(message.at("User").get<std::string>());
  if (message.contains("UserMultimodal")) {
    std::vector<llm::ContentPart> parts;
    for (const auto& part : message.at("UserMultimodal").at("parts"))
      parts.push_back(read_part(part));
    return llm::Message::user_multimodal(std::move(parts));
  }
  if (message.contains("Assistant")) {
    const json& body = message.at("Assistant");
    std::optional<std::string> content;
    if (body.contains("content") && !body.at("content").is_null())
      content = body.at("content").get<std::string>();
    std::vector<llm::ToolCallInfo> calls;
    for (const auto& call : body.value("tool_calls", json::array()))
      calls.push_back({call.at("id").get<std::string>(), call.at("name").get<std::string>(),
                       call.at("arguments").get<std::string>()});
    return llm::Message::assistant(std::move(content), std::move(calls));
  }
  const json& result = message.at("ToolResult");
  return llm::Message::tool_result(result.at("tool_call_id").get<std::string>(),
                                   result.at("content").get<std::string>());
}

std::optional<llm::ChatRequest> read_request(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  try {
    const json document = json::parse(text);
    llm::ChatRequest request;
    for (const auto& message : document.at("messages"))
      request.messages.push_back(read_message(message));
    for (const auto& tool : document.value("tools", json::array()))
      request.tools.push_back({tool.at("name").get<std::string>(),
                               tool.at("description").get<std::string>(), tool.at("parameters")});
    if (document.contains("temperature") && !document.at("temperature").is_null())
      request.temperature = document.at("temperature").get<float>();
    if (document.contains("max_tokens") && !document.at("max_tokens").is_null())
      request.max_tokens = document.at("max_tokens").get<std::uint32_t>();
    return request;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> key_argument(const std::string& key) {
  if (key == "-") return std::nullopt;
  return key;
}

std::expected<std::shared_ptr<llm::LlmProvider>, llm::LlmError> make_provider(
    std::string_view kind, std::shared_ptr<util::HttpClient> client, const std::string& base_url,
    const std::string& model, const std::string& key) {
  if (kind == "openai")
    return std::make_shared<llm::OpenAiProvider>(std::move(client), base_url, key_argument(key),
                                                 model);
  return llm::make_anthropic_provider(std::move(client), base_url, key_argument(key), model);
}

std::optional<long> parse_millis(const std::string& text) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

int chat(std::span<const std::string> args) {
  if (args.size() != 5 && args.size() != 7) return usage_error(kChatUsage);
  if (args[0] != "openai" && args[0] != "anthropic") return usage_error(kChatUsage);
  std::shared_ptr<util::HttpClient> client;
  if (args.size() == 7) {
    const auto millis = args[5] == "--timeout-ms" ? parse_millis(args[6]) : std::nullopt;
    if (!millis) return usage_error(kChatUsage);
    auto made = util::HttpClient::create(
        {std::chrono::milliseconds(*millis), std::chrono::milliseconds(*millis)});
    if (!made) return fail(made.error().message());
    client = *made;
  } else {
    client = llm::build_llm_http_client();
  }
  const auto request = read_request(args[4]);
  if (!request) return fail("cannot read the request file " + args[4]);
  auto provider = make_provider(args[0], client, args[1], args[2], args[3]);
  if (!provider) return fail(provider.error().message());

  util::CurrentThreadRuntime runtime;
  const llm::ChatResult result = runtime.block_on((*provider)->chat(*request));
  if (!result) return fail(result.error().message());

  util::JsonWriter out;
  out.begin_object();
  out.key("message");
  result->message.to_json_text(out);
  out.key("usage");
  llm::write_token_usage(out, result->usage);
  out.end_object();
  std::cout << out.text() << '\n';
  return 0;
}

int provider_debug(std::span<const std::string> args) {
  if (args.size() != 4 || (args[0] != "openai" && args[0] != "anthropic"))
    return usage_error(kDebugUsage);
  auto provider = make_provider(args[0], llm::build_llm_http_client(), args[1], args[2], args[3]);
  if (!provider) return fail(provider.error().message());
  std::cout << (*provider)->debug_description() << '\n';
  return 0;
}

KAVO_PROBE_COMMAND("chat", kChatUsage, chat);
KAVO_PROBE_COMMAND("provider-debug", kDebugUsage, provider_debug);

}  // namespace
}  // namespace kavo::probe
