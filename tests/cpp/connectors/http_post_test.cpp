// The http_post output's configuration, start checks and retry arithmetic.
#include "connectors/http_post.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/http_common.hpp"
#include "util/async/runtime.hpp"
#include "util/yaml/record_reader.hpp"

namespace kavo::connectors {
namespace {

// Reports a YAML failure without stopping the test: the caller still gets `root`, filled as far as
// the reader came.
util::YamlValue yaml(const std::string& text) {
  util::YamlValue root;
  auto status = util::read_yaml_document(
      text,
      [&](util::YamlRecordReader& r, util::YamlNodeId node) { return r.read_value(node, root); });
  EXPECT_TRUE(status) << status.error().to_string();
  return root;
}

TEST(HttpPostConfig, BuildErrorsNameTheFieldNeverItsValue) {
  const std::string secret = "sk_live_SECRET";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{type: http_post}", "missing field `url`"},
      {"{type: http_post, url: 5}", "url: invalid type: integer, expected a string"},
      {"{type: http_post, url: 'https://x/{{ " + secret + " | nosuch }}'}",
       "url template: unknown filter (line 1, column 31)"},
      {"{type: http_post, url: 'https://x/', body_template: '{{ " + secret + "'}",
       "body_template: unexpected end of template, expected '}}' (line 1, column 18)"},
      {"{type: http_post, url: 'https://x/', headers: {Authorization: 'Bearer {% if %}'}}",
       "header 'Authorization' template: unexpected '%}', expected an expression (line 1, column "
       "14)"},
      {"{type: http_post, url: 'https://x/', retry: {attempts: -1}}",
       "retry.attempts: invalid value: integer, expected u32"},
  };
  for (const auto& [entry, error] : cases) {
    auto built = make_http_post_factory()->build("n", yaml(entry));
    // Ends the test if the entry builds, since error() may be read only when there is no value.
    ASSERT_FALSE(built.has_value()) << entry;
    EXPECT_EQ(built.error(), error) << entry;
    EXPECT_EQ(built.error().find(secret), std::string::npos);
  }
}

TEST(HttpPostConfig, DefaultsAndNulls) {
  auto config = read_http_post_config(
      yaml("{type: http_post, url: u, on: null, headers: null, retry: null}"));
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->method, "POST");
  EXPECT_EQ(config->retry.attempts, 3u);
  EXPECT_EQ(config->retry.backoff_secs, (std::vector<std::uint64_t>{1, 5, 30}));
  // A null `retry` gives the whole default, but a null `backoff_secs` inside a given `retry` gives
  // an empty list, not {1, 5, 30}. backoff_for_attempt then waits 1 second for each attempt.
  auto partial = read_http_post_config(
      yaml("{type: http_post, url: u, retry: {attempts: 5, backoff_secs: null}}"));
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->retry.attempts, 5u);
  EXPECT_TRUE(partial->retry.backoff_secs.empty());
}

TEST(HttpPostStart, AnInvalidMethodLeavesTheOutputOut) {
  util::CurrentThreadRuntime rt;
  // The method is checked at start and not at build, so each of these entries must build first. In
  // the last one the YAML double quotes turn the escapes into a real CR and LF, which the message
  // repeats unescaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"method: ''", "invalid configuration: invalid HTTP method ''"},
      {"method: 'po st'", "invalid configuration: invalid HTTP method 'po st'"},
      {"method: \"GET\\r\\n\"", "invalid configuration: invalid HTTP method 'GET\r\n'"},
  };
  for (const auto& [method, error] : cases) {
    auto built = make_http_post_factory()->build(
        "n", yaml("{type: http_post, url: 'http://127.0.0.1:1/', " + method + "}"));
    ASSERT_TRUE(built.has_value()) << method;
    auto started = rt.block_on(
        (*built)->start("n", PluginStartContext{{}, nullptr, nullptr, RouterInProcess::Running}));
    ASSERT_FALSE(started.has_value()) << method;
    EXPECT_EQ(started.error().message(), error);
  }
  // Valid methods are upper-cased, and names beyond the common verbs pass too, hyphen included.
  EXPECT_EQ(parse_http_method("patch").value(), "PATCH");
  EXPECT_EQ(parse_http_method("m-search").value(), "M-SEARCH");
}

TEST(HttpPostRetry, BackOffAndRequestedDelays) {
  // Attempts count from 1: attempt n waits entry n-1, and attempts past the end repeat the last
  // entry, so attempt 9 waits 30.
  const std::vector<std::uint64_t> defaults{1, 5, 30};
  EXPECT_EQ(backoff_for_attempt(1, defaults).count(), 1);
  EXPECT_EQ(backoff_for_attempt(2, defaults).count(), 5);
  EXPECT_EQ(backoff_for_attempt(3, defaults).count(), 30);
  EXPECT_EQ(backoff_for_attempt(9, defaults).count(), 30);
  EXPECT_EQ(backoff_for_attempt(1, {}).count(), 1);
  EXPECT_EQ(backoff_for_attempt(4, {2}).count(), 2);

  using H = std::vector<util::HttpHeader>;
  // The header's name is matched in either case, and its value may have spaces around it or a plus
  // sign.
  EXPECT_EQ(requested_delay(429, H{{"Retry-After", " 2 "}}, ""), 2u);
  EXPECT_EQ(requested_delay(503, H{{"retry-after", "+5"}}, ""), 5u);
  // The largest 64-bit number is still read; one more gives no delay instead of wrapping round to
  // 0.
  EXPECT_EQ(requested_delay(503, H{{"Retry-After", "18446744073709551615"}}, ""),
            18446744073709551615u);
  EXPECT_EQ(requested_delay(503, H{{"Retry-After", "18446744073709551616"}}, ""), std::nullopt);
  EXPECT_EQ(requested_delay(503, H{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, ""),
            std::nullopt);
  EXPECT_EQ(requested_delay(503, H{{"Retry-After", "-1"}}, ""), std::nullopt);
  // The body counts for a 429 but not for a 503, and its number must be a non-negative integer
  // under `parameters`.
  EXPECT_EQ(requested_delay(429, {}, R"({"parameters":{"retry_after":7}})"), 7u);
  EXPECT_EQ(requested_delay(503, {}, R"({"parameters":{"retry_after":7}})"), std::nullopt);
  EXPECT_EQ(requested_delay(429, {}, R"({"parameters":{"retry_after":-7}})"), std::nullopt);
  EXPECT_EQ(requested_delay(429, {}, R"({"parameters":{"retry_after":1.5}})"), std::nullopt);
  EXPECT_EQ(requested_delay(429, {}, R"({"retry_after":7})"), std::nullopt);
  EXPECT_EQ(requested_delay(429, {}, "not json"), std::nullopt);
  // A header that cannot be read does not end the search: the body's 3 is used.
  EXPECT_EQ(requested_delay(429, H{{"Retry-After", "x"}}, R"({"parameters":{"retry_after":3}})"),
            3u);
}

}  // namespace
}  // namespace kavo::connectors
