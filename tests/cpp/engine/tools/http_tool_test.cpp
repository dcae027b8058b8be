/*
 * Sends requests from the declarative HTTP tool to a local recording server and checks both what
 * went over the wire and how the reply became a ToolOutcome. A test builds an HttpImplementation,
 * passes it with JSON arguments to call(), and then reads the server's recorded requests or
 * compares the outcome. Covered are the escaping of arguments in URL, headers and body, the length
 * limits of replies, and failures whose text must not reveal parts of the URL.
 */
#include <gtest/gtest.h>

#include "engine/tools/http_tool.hpp"
#include "engine/tools/recording_http_server.hpp"
#include "engine/tools/tool_outcome_print.hpp"
#include "util/async/runtime.hpp"

namespace kavo::engine::tools {
namespace {

using testing::RecordingHttpServer;
using namespace std::chrono_literals;

// Each call gets a fresh runtime and blocks until the coroutine is done, so the request is
// complete when a test looks at the server.
ToolOutcome call(const config::HttpImplementation& http, const std::string& arguments,
                 HttpToolLimits limits = {}) {
  util::CurrentThreadRuntime runtime;
  return runtime.block_on(execute_declarative_http(http, arguments, limits));
}

config::HttpImplementation get(std::string url) {
  config::HttpImplementation http;
  http.method = config::HttpMethod::GET;
  http.url = std::move(url);
  return http;
}

std::string request_line(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

// The 4 skips the blank line that ends the headers, so the request must contain one.
std::string body_of(const std::string& request) {
  return request.substr(request.find("\r\n\r\n") + 4);
}

TEST(HttpTool, ArgumentsArePercentEncodedInTheUrl) {
  RecordingHttpServer server({});
  // Punctuation is escaped too, even characters that URLs allow as they are, and a space becomes
  // %20 instead of a plus sign. The accented letter is escaped byte by byte, as C3 and A9.
  const std::pair<std::string, std::string> cases[] = {
      {"a b&c", "/s?q=a%20b%26c"},
      {"x-y.z_~", "/s?q=x%2Dy%2Ez%5F%7E"},
      {"\xC3\xA9", "/s?q=%C3%A9"},
      {"a/b?c=d%", "/s?q=a%2Fb%3Fc%3Dd%25"},
  };
  for (const auto& [value, path] : cases) {
    nlohmann::json args{{"q", value}};
    EXPECT_TRUE(call(get(server.base_url() + "/s?q=${args.q}"), args.dump()).ok());
    EXPECT_EQ(request_line(server.requests().back()), "GET " + path + " HTTP/1.1") << value;
  }
}

TEST(HttpTool, HeadersAndBodies) {
  RecordingHttpServer server({});
  config::HttpImplementation post;
  post.method = config::HttpMethod::POST;
  post.url = server.base_url() + "/p";
  post.headers = {{"Accept", "application/${args.fmt}"}};
  EXPECT_TRUE(call(post, R"({"fmt":"json"})").ok());
  auto request = server.requests().back();
  // The line breaks on both sides make sure that the entire header line matches and not just a
  // part of it.
  EXPECT_NE(request.find("\r\nAccept: application/json\r\n"), std::string::npos) << request;
  // No body_template: nothing sent, and no content type made up.
  EXPECT_EQ(body_of(request), "");
  EXPECT_EQ(request.find("Content-Type"), std::string::npos) << request;

  post.body_template = R"({"text":"${args.t}"})";
  // Parsing the arguments turns the escapes into a real line feed, one backslash and plain quotes.
  // They must be escaped again on insertion, or the body would no longer be valid JSON.
  EXPECT_TRUE(call(post, R"({"fmt":"json","t":"line\nback\\slash \"q\""})").ok());
  EXPECT_EQ(body_of(server.requests().back()), R"({"text":"line\nback\\slash \"q\""})");

  // A header value with a line feed is refused before anything is sent.
  const auto sent_before = server.requests().size();
  // The JSON escape becomes a real line feed, which would otherwise start a second header line.
  auto refused = call(post, R"({"fmt":"json\nX-Injected: 1"})");
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(refused.text.starts_with("HTTP request failed: ")) << refused.text;
  EXPECT_EQ(server.requests().size(), sent_before);
}

TEST(HttpTool, StatusesAndBodies) {
  const std::string note8000 = "...\n[truncated at 8000 chars]";
  const std::string note2000 = "...\n[truncated at 2000 chars]";
  struct Case {
    RecordingHttpServer::Reply reply;
    ToolOutcome outcome;
  };
  // Successful replies are cut at 8000 characters and error replies at 2000. The reason in the
  // message belongs to the status code and is not copied from the server: 599 has no known one, so
  // "Whatever" does not appear.
  const Case cases[] = {
      {{"204 No Content", ""}, ToolOutcome::success("")},
      {{"200 OK", std::string(10000, 'b')},
       ToolOutcome::success(std::string(8000, 'b') + note8000)},
      {{"500 Internal Server Error", std::string(3000, 'e')},
       ToolOutcome::failure("HTTP 500 Internal Server Error: " + std::string(2000, 'e') +
                            note2000)},
      {{"404 Not Found", "gone"}, ToolOutcome::failure("HTTP 404 Not Found: gone")},
      {{"599 Whatever", "odd"}, ToolOutcome::failure("HTTP 599 <unknown status code>: odd")},
      // Redirects are not followed: a 3xx is a status like any other.
      {{"302 Found\r\nLocation: http://127.0.0.1:1/", "moved"},
       ToolOutcome::failure("HTTP 302 Found: moved")},
  };
  for (const auto& c : cases) {
    RecordingHttpServer server(c.reply);
    EXPECT_EQ(call(get(server.base_url() + "/x"), "{}"), c.outcome) << c.reply.status_line;
  }
}

TEST(HttpTool, OversizedAndMissingRepliesFail) {
  // 11 << 20 is 11,534,336 bytes, above the limit of 10,485,760. The call fails as a whole and
  // does not return a shortened body.
  RecordingHttpServer big({"200 OK", std::string(11 << 20, 'z')});
  auto oversized = call(get(big.base_url() + "/big"), "{}");
  EXPECT_EQ(oversized, ToolOutcome::failure(
                           "failed to read response body: reply body exceeds 10485760 bytes"));

  RecordingHttpServer silent({"200 OK", "", false});
  HttpToolLimits small;
  // With 300 ms the wait for a reply ends quickly. The error must not quote the query string,
  // since that may hold a token.
  small.total_timeout = 300ms;
  auto waited = call(get(silent.base_url() + "/never?token=secret"), "{}", small);
  EXPECT_FALSE(waited.ok());
  EXPECT_TRUE(waited.text.starts_with("HTTP request failed: ")) << waited.text;
  EXPECT_EQ(waited.text.find("secret"), std::string::npos) << waited.text;

  // This time the URL holds a user name and password, and the connection error must not repeat the
  // password.
  auto unreachable = call(get("http://user:pw@127.0.0.1:1/x?key=k"), "{}");
  EXPECT_TRUE(unreachable.text.starts_with("HTTP request failed: ")) << unreachable.text;
  EXPECT_EQ(unreachable.text.find("pw@"), std::string::npos) << unreachable.text;
}

}  // namespace
}  // namespace kavo::engine::tools
