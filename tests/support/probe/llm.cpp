// Probe commands of the LLM providers.
//   chat openai|anthropic BASE_URL MODEL KEY|- REQUEST_JSON_FILE [--timeout-ms N]
//   provider-debug openai|anthropic BASE_URL MODEL KEY
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "probe.hpp"
#include "util/async/runtime.hpp"
#include "util/http/client.hpp"
#include "util/json/reader.hpp"
#include "util/json/writer.hpp"

namespace kavo::probe {
namespace {

constexpr std::string_view kChatUsage =
    "chat openai|anthropic BASE_URL MODEL KEY|- REQUEST_JSON_FILE [--timeout-ms N]";
constexpr std::string_view kDebugUsage = "provider-debug openai|anthropic BASE_URL MODEL KEY";

using nlohmann::json;

// Each message goes through the conversation records' own JSON reader.
std::optional<llm::Message> read_message(const json& message) {
  // The parsed message is turned back into text because JsonReader works on text. The string is a
  // named local so that it lives as long as the reader.
  const std::string text = message.dump();
  util::JsonReader reader(text);
  auto read = llm::Message::from_json(reader);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Reads a document with a required "messages" array and optional "tools", "temperature" and
// "max_tokens". An unreadable file, broken JSON, a missing key and a wrong type all give the same
// nullopt, so chat can name the file but not the cause.
std::optional<llm::ChatRequest> read_request(const std::string& path) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  try {
    const json document = json::parse(*text);
    llm::ChatRequest request;
    for (const auto& message : document.at("messages")) {
      auto read = read_message(message);
      // One message that cannot be read rejects the whole request, so a shortened conversation is
      // never sent.
      if (!read) return std::nullopt;
      request.messages.push_back(std::move(*read));
    }
    // A document without "tools" yields an empty array here. Each tool that is present must have
    // all three keys, as at() throws for a missing one.
    for (const auto& tool : document.value("tools", json::array()))
      request.tools.push_back({tool.at("name").get<std::string>(),
                               tool.at("description").get<std::string>(), tool.at("parameters")});
    // Null is treated like an absent key and leaves the field at its default. Without the is_null
    // test, get<float> would throw on null and the request would be refused.
    if (document.contains("temperature") && !document.at("temperature").is_null())
      request.temperature = document.at("temperature").get<float>();
    if (document.contains("max_tokens") && !document.at("max_tokens").is_null())
      request.max_tokens = document.at("max_tokens").get<std::uint32_t>();
    return request;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// "-" stands for no key at all, which differs from an empty argument: that one is passed on as a
// key.
std::optional<std::string> key_argument(const std::string& key) {
  if (key == "-") return std::nullopt;
  return key;
}

// Any kind other than "openai" gets the Anthropic provider, so callers must check the word first,
// as both commands do. Only the Anthropic branch can return an error.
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
  // The whole text must be a number of zero or more: "250" passes, while "250ms", "-1" and an
  // empty text give nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

int chat(std::span<const std::string> args) {
  if (args.size() != 5 && args.size() != 7) return usage_error(kChatUsage);
  if (args[0] != "openai" && args[0] != "anthropic") return usage_error(kChatUsage);
  std::shared_ptr<util::HttpClient> client;
  if (args.size() == 7) {
    // A sixth argument other than --timeout-ms takes the same path as a bad number, and both end
    // in the usage text.
    const auto millis = args[5] == "--timeout-ms" ? parse_millis(args[6]) : std::nullopt;
    if (!millis) return usage_error(kChatUsage);
    // The one number fills both time limits of the client.
    auto made = util::HttpClient::create(
        {std::chrono::milliseconds(*millis), std::chrono::milliseconds(*millis)});
    if (!made) return fail(made.error().message());
    client = *made;
  } else {
    client = llm::build_llm_http_client();
  }
  // The request file is read before the provider exists, so a bad file ends the command before
  // anything is sent.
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
  // The count is tested first, which keeps args[0] from being read on an empty list.
  if (args.size() != 4 || (args[0] != "openai" && args[0] != "anthropic"))
    return usage_error(kDebugUsage);
  // No runtime is set up, since the command only builds the provider and prints its description
  // without awaiting anything.
  auto provider = make_provider(args[0], llm::build_llm_http_client(), args[1], args[2], args[3]);
  if (!provider) return fail(provider.error().message());
  std::cout << (*provider)->debug_description() << '\n';
  return 0;
}

KAVO_PROBE_COMMAND("chat", kChatUsage, chat);
KAVO_PROBE_COMMAND("provider-debug", kDebugUsage, provider_debug);

}  // namespace
}  // namespace kavo::probe
