#include "util/http/client.hpp"

#include <gtest/gtest.h>

namespace kavo::util {
namespace {

TEST(HttpHeaderCheck, RefusesControlBytesInValuesAndNonTokenNames) {
  const struct {
    HttpHeader header;
    bool allowed;
  } cases[] = {
      {{"authorization", "Bearer sk-123"}, true},
      {{"x-api-key", ""}, true},
      {{"x-a", "tab\there"}, true},
      {{"x-a", "caf\xc3\xa9"}, true},
      {{"x-api-key", "key\r\nx-injected: 1"}, false},
      {{"x-api-key", "key\n"}, false},
      {{"x-api-key", std::string("a\0b", 3)}, false},
      {{"x-api-key", "del\x7f"}, false},
      {{"x-api-key", "\x1f"}, false},
      {{"", "v"}, false},
      {{"bad name", "v"}, false},
      {{"bad:name", "v"}, false},
  };
  for (const auto& c : cases) {
    const auto fault = check_header(c.header);
    EXPECT_EQ(!fault.has_value(), c.allowed) << c.header.name << ": " << c.header.value;
    // The refusal names the header, never the value (which may be a key).
    if (fault && c.header.value.size() > 2)
      EXPECT_EQ(fault->find(c.header.value), std::string::npos);
  }
}

TEST(HttpClient, RefusesABadRequestBeforeConnecting) {
  auto client = HttpClient::create({});
  ASSERT_TRUE(client);
  const HttpRequest requests[] = {
      {"POST", "http://127.0.0.1:1/x", {{"x-api-key", "a\r\nb"}}, ""},
      {"POST", "http://127.0.0.1:1/x\r\nHost: y", {}, ""},
      {"PO ST", "http://127.0.0.1:1/x", {}, ""},
      {"POST", "file:///etc/passwd", {}, ""},
      {"POST", "not a url", {}, ""},
  };
  for (const auto& request : requests) {
    const auto reply = (*client)->perform(request);
    ASSERT_FALSE(reply) << request.url;
    EXPECT_EQ(reply.error().kind(), HttpError::Kind::InvalidRequest)
        << request.url << ": " << reply.error().message();
  }
}

}  // namespace
}  // namespace kavo::util
