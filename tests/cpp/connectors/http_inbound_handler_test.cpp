/*
 * Calls handle_webhook directly, with no socket in between, and compares the status and body it
 * returns with exact text. A test takes a WebhookState from its Fixture, sends deliveries through
 * call(), flattens responses with reply() where the body matters, and then reads the fake store to
 * see which events were left behind. States made by one Fixture share its bus and store, so rows
 * add up over the calls of a test and their indexes follow the order of those calls.
 */
#include <gtest/gtest.h>

#include "bus/fake_store.hpp"
#include "connectors/http_inbound_handler.hpp"
#include "util/async/runtime.hpp"
#include "util/hmac/hmac.hpp"

namespace kavo::connectors {
namespace {

using events::testing::FakeStore;
using HeaderList = std::vector<util::HttpHeader>;

// `store` has to stay declared before `bus`, whose initializer uses it. It keeps its concrete type
// so that tests can read its rows and set up failures that the bus then runs into.
struct Fixture {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  events::EventBusPtr bus = std::make_shared<events::EventBus>(store);
  util::CurrentThreadRuntime runtime;

  // The compiled paths are dereferenced without a check, so a `correlation` argument must be a
  // valid JSONPath; a null one leaves correlation_id unset. The default `$.id` finds nothing in
  // kBody, and such a delivery is still accepted.
  WebhookState state(AuthConfig auth, std::optional<std::string> pipeline = std::nullopt,
                     const char* correlation = "$.id") {
    auto extract = std::make_shared<CompiledExtract>();
    extract->stream_id = *compile_jsonpath("$.chat", "extract.stream_id");
    extract->content = *compile_jsonpath("$.text", "extract.content");
    if (correlation)
      extract->correlation_id = *compile_jsonpath(correlation, "extract.correlation_id");
    return WebhookState{"hook", "message", std::move(pipeline), std::move(auth), extract, bus};
  }

  // Blocks until the handler's coroutine has finished, so a test can look at the store as soon as
  // this returns.
  util::HttpServerResponse call(const WebhookState& s, const HeaderList& headers,
                                std::string_view body) {
    return runtime.block_on(handle_webhook(s, headers, body));
  }
};

// "status body", with the content type checked: JSON exactly when there is a body.
std::string reply(const util::HttpServerResponse& r) {
  if (r.body.empty()) {
    EXPECT_TRUE(r.headers.empty());
  } else {
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void; that
    // is why the list is tested again before its first element is read.
    EXPECT_EQ(r.headers.size(), 1u);
    if (!r.headers.empty()) {
      EXPECT_EQ(r.headers[0].name, "Content-Type");
      EXPECT_EQ(r.headers[0].value, "application/json");
    }
  }
  // An accepted delivery has an empty body and so reads "200 ", with the space kept.
  return std::to_string(r.status) + " " + r.body;
}

constexpr const char* kBody = R"({"chat": "c1", "text": "hello"})";

TEST(WebhookHandler, Bearer) {
  Fixture f;
  auto state = f.state(AuthBearer{"s3cret"});
  // A missing header, a wrong token and a malformed value get this same text, so the reply does
  // not tell them apart.
  const std::string denied =
      R"(401 {"error":"unauthorized","detail":"bearer token missing or invalid"})";
  // The header name matches in either case, but the scheme must be spelled "Bearer" and be
  // followed by exactly one space. The token has to match over its whole length: one character
  // less, one more, or a trailing tab is denied.
  const std::pair<HeaderList, std::string> cases[] = {
      {{{"Authorization", "Bearer s3cret"}}, "200 "},
      {{{"authorization", "Bearer s3cret"}}, "200 "},
      {{{"Authorization", "bearer s3cret"}}, denied},
      {{{"Authorization", "Bearer  s3cret"}}, denied},
      {{{"Authorization", "Bearer s3cre"}}, denied},
      {{{"Authorization", "Bearer s3crett"}}, denied},
      {{{"Authorization", "Bearer s3cret\t"}}, denied},
      {{{"Authorization", "Bearer s3cr\xC3\xA9t"}}, denied},
      {{{"Authorization", "Bearer"}}, denied},
      {{}, denied},
      // Only the first value counts.
      {{{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer s3cret"}}, denied},
  };
  for (const auto& [headers, expected] : cases) {
    EXPECT_EQ(reply(f.call(state, headers, kBody)), expected)
        << (headers.empty() ? "no header" : headers.front().value);
  }
  // A tab is a usable byte; a byte above 0x7E makes the header unusable even
  // when it matches the configured token.
  const std::pair<std::string, std::string> tokens[] = {
      {"a\tb", "200 "},
      {"caf\xC3\xA9", denied},
      {"a\x7F", denied},
  };
  // The same token is configured and sent, so a mismatch cannot be the reason for a denial; what
  // differs between the rows is whether the bytes are usable in a header.
  for (const auto& [token, expected] : tokens) {
    EXPECT_EQ(
        reply(f.call(f.state(AuthBearer{token}), {{"Authorization", "Bearer " + token}}, kBody)),
        expected)
        << token;
  }
  // The token is never part of a reply or an event.
  for (const auto& event : f.store->rows())
    EXPECT_EQ(event.to_json_text().find("s3cret"), std::string::npos);
}

TEST(WebhookHandler, Hmac) {
  Fixture f;
  auto plain = f.state(AuthHmac{"X-Signature", "key", std::nullopt});
  auto prefixed = f.state(AuthHmac{"X-Hub-Signature-256", "key", "sha256="});
  // Signed with the key both states hold, over the exact bytes of kBody. The handler must
  // therefore check the raw body, not a parsed and rewritten form of it.
  const std::string hex = util::hex_lower(util::hmac_sha256("key", kBody));
  std::string upper = hex;
  // The detour through unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string altered = kBody;
  // Index 10 is the `c` of "c1", so the body becomes {"chat": "X1", ...}. It is still valid JSON
  // with both fields, which leaves the signature as the reason for the 401.
  altered[10] = 'X';
  struct Case {
    // Points at `plain` or `prefixed` above, which outlive the table.
    const WebhookState* state;
    HeaderList headers;
    std::string body;
    unsigned status;
  };
  const Case cases[] = {
      {&plain, {{"X-Signature", hex}}, kBody, 200},
      {&plain, {{"x-signature", hex}}, kBody, 200},
      {&plain, {{"X-Signature", upper}}, kBody, 401},
      {&plain, {{"X-Signature", hex}}, altered, 401},
      {&plain, {}, kBody, 401},
      {&prefixed, {{"X-Hub-Signature-256", "sha256=" + hex}}, kBody, 200},
      {&prefixed, {{"X-Hub-Signature-256", hex}}, kBody, 401},
  };
  for (const Case& c : cases) {
    auto r = f.call(*c.state, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers.front().value);
  }
  EXPECT_EQ(
      reply(f.call(prefixed, {}, kBody)),
      R"(401 {"error":"unauthorized","detail":"invalid HMAC signature in header 'X-Hub-Signature-256'"})");
}

TEST(WebhookHandler, BodiesAndExtraction) {
  Fixture f;
  auto state = f.state(AuthNone{});
  // The rows show the order of the checks: JSON first, then stream_id, then content. In the third
  // body the stray x is the 15th character, hence column 15. "system" is reserved only as a whole
  // word, as "systems" passes, while the other reserved ids are longer than the part that marks
  // them.
  const std::pair<std::string, std::string> cases[] = {
      {"",
       R"(400 {"error":"invalid_json","detail":"EOF while parsing a value at line 1 column 0"})"},
      {"{",
       R"(400 {"error":"invalid_json","detail":"EOF while parsing an object at line 1 column 1"})"},
      {R"({"chat": "c"} x)",
       R"(400 {"error":"invalid_json","detail":"trailing characters at line 1 column 15"})"},
      {R"({"text": "hi"})",
       R"(400 {"error":"extract_failed","detail":"extract.stream_id: no match"})"},
      {R"({"chat": null, "text": "hi"})",
       R"(400 {"error":"extract_failed","detail":"extract.stream_id: value is null"})"},
      {R"({"chat": "c"})",
       R"(400 {"error":"extract_failed","detail":"extract.content: no match"})"},
      {R"({"chat": "pipeline-main-1", "text": "hi"})",
       R"(400 {"error":"extract_failed","detail":"extract.stream_id: reserved stream id"})"},
      {R"({"chat": "mcp-task-7", "text": "hi"})",
       R"(400 {"error":"extract_failed","detail":"extract.stream_id: reserved stream id"})"},
      {R"({"chat": "system", "text": "hi"})",
       R"(400 {"error":"extract_failed","detail":"extract.stream_id: reserved stream id"})"},
      {R"({"chat": "run:step:a", "text": "hi"})",
       R"(400 {"error":"extract_failed","detail":"extract.stream_id: reserved stream id"})"},
      {R"({"chat": "systems", "text": "hi"})", "200 "},
      {R"({"chat": 42, "text": {"b": 1, "a": [true]}})", "200 "},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(reply(f.call(state, {}, body)), expected) << body;
  }
  auto rows = f.store->rows();
  // Of the twelve bodies the last two are accepted, and the refused ones leave no row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].stream_id, "systems");
  EXPECT_EQ(rows[1].stream_id, "42");
  const auto& message = std::get<events::UserMessageReceived>(rows[1].kind.payload());
  // Content that is not a string is stored as compact JSON with its keys sorted: b came first in
  // the request, a comes first here.
  EXPECT_EQ(std::get<llm::Message::User>(message.content.value).text, R"({"a":[true],"b":1})");
  EXPECT_EQ(message.connector, "hook");
  EXPECT_EQ(rows[1].source, "hook");
}

TEST(WebhookHandler, CorrelationIds) {
  Fixture f;
  auto state = f.state(AuthNone{}, "triage");
  // Four spellings of one UUID: upper case, without hyphens, in braces and as a URN. They must all
  // be stored in the lower-case hyphenated form.
  const char* forms[] = {
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* form : forms) {
    const std::string body = std::string(R"({"chat": "c", "text": "t", "id": ")") + form + "\"}";
    ASSERT_EQ(f.call(state, {}, body).status, 200u) << form;
  }
  // An id that is no UUID, or none at all, does not refuse the delivery. The unusable id is sent
  // twice so that the two results can be compared below.
  for (const char* body :
       {R"({"chat": "c", "text": "t", "id": "not-a-uuid"})",
        R"({"chat": "c", "text": "t", "id": "not-a-uuid"})", R"({"chat": "c", "text": "t"})"}) {
    ASSERT_EQ(f.call(state, {}, body).status, 200u);
  }
  auto rows = f.store->rows();
  // Seven deliveries with two events each. Rows 0 to 7 belong to the four UUID forms, 8 to 11 to
  // the unusable id and 12 to 13 to the body without one.
  ASSERT_EQ(rows.size(), 14u);
  for (std::size_t i = 0; i < rows.size(); i += 2) {
    // Each message is followed by its request, on its stream, with its id.
    EXPECT_EQ(rows[i].correlation_id, rows[i + 1].correlation_id);
    const auto& request = std::get<events::PipelineRequested>(rows[i + 1].kind.payload());
    EXPECT_EQ(request.pipeline, "triage");
    EXPECT_EQ(request.inputs, (std::map<std::string, std::string>{{"message", "t"}}));
  }
  for (std::size_t i = 0; i < 8; i += 2) {
    EXPECT_EQ(rows[i].correlation_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
  // Equal unusable ids still get different correlation ids, so the replacement is made anew per
  // delivery and not derived from the text.
  EXPECT_NE(rows[8].correlation_id, rows[10].correlation_id);
  EXPECT_NE(rows[10].correlation_id, rows[12].correlation_id);
  EXPECT_NE(rows[8].correlation_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

TEST(WebhookHandler, PublishFailures) {
  Fixture f;
  auto state = f.state(AuthNone{}, "triage");
  f.store->fail_appends =
      events::store::StoreError::connection("attempt to write a readonly database");
  EXPECT_EQ(
      reply(f.call(state, {}, kBody)),
      R"(500 {"error":"publish_failed","detail":"connection error: attempt to write a readonly database"})");
  // When the message cannot be stored, the pipeline request is not stored on its own either.
  EXPECT_TRUE(f.store->rows().empty());

  // Only the second append fails: the message is stored and the reply is 200.
  f.store->fail_appends.reset();
  // A raw pointer, because the callback is kept inside the store itself: a shared_ptr captured
  // there would keep the store alive through its own member.
  FakeStore* store = f.store.get();
  // Runs once the message is stored and makes the next append fail. The pipeline request is that
  // next append, so one row remains.
  f.store->after_commit = [store](const events::Event&) -> asio::awaitable<void> {
    store->fail_appends = events::store::StoreError::connection("disk full");
    co_return;
  };
  EXPECT_EQ(reply(f.call(state, {}, kBody)), "200 ");
  ASSERT_EQ(f.store->rows().size(), 1u);
  EXPECT_TRUE(
      std::holds_alternative<events::UserMessageReceived>(f.store->rows()[0].kind.payload()));
}

}  // namespace
}  // namespace kavo::connectors
