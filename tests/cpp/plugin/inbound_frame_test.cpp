#include "plugin/inbound_frame.hpp"

#include <gtest/gtest.h>

namespace kavo::plugin {
namespace {

TEST(InboundFrame, ReadsRepliesAndPeerMessages) {
  auto reply = parse_inbound_frame(R"( {"jsonrpc":"2.0","id":7,"result":{"b":1,"a":[true]}} )");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 7u);
  EXPECT_EQ(reply->result, nlohmann::json::parse(R"({"a":[true],"b":1})"));
  EXPECT_FALSE(reply->error);
  EXPECT_FALSE(reply->method);

  auto error = parse_inbound_frame(
      R"({"id":3,"error":{"code":-32000,"message":"no","data":{"x":1},"extra":0},"result":5})");
  ASSERT_TRUE(error && error->error);
  EXPECT_EQ(error->error->code, -32000);
  EXPECT_EQ(error->error->message, "no");
  EXPECT_EQ(error->error->data, nlohmann::json::parse(R"({"x":1})"));
  EXPECT_EQ(error->result, nlohmann::json(5));

  // A null member counts as absent.
  auto nulls = parse_inbound_frame(R"({"id":4,"result":null,"error":null,"method":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->id, 4u);
  EXPECT_FALSE(nulls->result || nulls->error || nulls->method);

  // The peer's requests keep their id as written, whatever string or number it is.
  const struct {
    const char* line;
    const char* id_text;
  } requests[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", "0"},
      {R"({"method":"ping","id":"a\"b"})", R"("a\"b")"},
      {R"({"method":"x","id":-5})", "-5"},
      {R"({"method":"x","id":1.5e3})", "1.5e3"},
  };
  for (const auto& c : requests) {
    auto frame = parse_inbound_frame(c.line);
    ASSERT_TRUE(frame) << c.line;
    EXPECT_EQ(frame->request_id_text, c.id_text) << c.line;
    EXPECT_FALSE(frame->id) << c.line;
  }
  auto notification = parse_inbound_frame(R"({"jsonrpc":"2.0","method":"notifications/x"})");
  ASSERT_TRUE(notification);
  EXPECT_EQ(notification->method, "notifications/x");
  EXPECT_FALSE(notification->request_id_text);

  // Members inside params and result keep their last value.
  auto inner = parse_inbound_frame(R"({"id":1,"result":{"k":1,"k":2},"params":{"p":1,"p":2}})");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->result, nlohmann::json::parse(R"({"k":2})"));
}

TEST(InboundFrame, RefusesUnreadableLines) {
  const char* lines[] = {
      R"({"id":"1","result":1})",                        // a reply's id as a string
      R"({"id":-1,"result":1})",                         // negative
      R"({"id":1.0,"result":1})",                        // fractional
      R"({"id":18446744073709551616,"result":1})",       // beyond 64 bits
      R"({"id":1,"id":2,"result":1})",                   // duplicate envelope member
      R"({"id":1,"jsonrpc":"2.0","jsonrpc":"2.0"})",     // duplicate, even unexamined
      R"({"id":1,"result":1,"result":2})",               //
      R"({"id":1,"error":{"code":1}})",                  // error without message
      R"({"id":1,"error":{"message":"m"}})",             // error without code
      R"({"id":1,"error":{"code":1.5,"message":"m"}})",  // code not an integer
      R"({"id":1,"error":"bad"})",                       // error not an object
      R"({"id":1,"result":1} {"id":2})",                 // text after the object
      R"({"id":1,"result":1} x)",                        //
      R"({"method":5})",                                 // method not a string
      R"({"method":"x","id":true})",                     // request id of another type
      R"([1,2])",                                        // not an object
      "not json",                                        //
      "",                                                //
      R"({"id":1,"result":)",                            // cut short
  };
  for (const char* line : lines) EXPECT_FALSE(parse_inbound_frame(line)) << line;
}

}  // namespace
}  // namespace kavo::plugin
