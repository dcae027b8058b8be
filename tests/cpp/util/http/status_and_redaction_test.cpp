#include <gtest/gtest.h>

#include "util/http/status.hpp"
#include "util/http/url_redact.hpp"

namespace kavo::util {
namespace {

TEST(HttpStatusText, StandardPhrasesAndTheUnknownMark) {
  const std::pair<std::uint16_t, std::string> cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {500, "500 Internal Server Error"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(http_status_text(status), text);
}

TEST(RedactUrl, DropsUserInfoQueryAndFragment) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@api.example.com/v1/x?key=abc#top", "https://api.example.com/v1/x"},
      {"http://token@host:8080", "http://host:8080"},
      {"http://host/path/with@sign?x=1", "http://host/path/with@sign"},
      {"http://a:b@c@host/p", "http://host/p"},
      {"https://plain.example/p", "https://plain.example/p"},
      {"not a url?q=1", "not a url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redact_url(url), shown) << url;
  EXPECT_EQ(redact_url_in("Failed for http://u:p@h/x?k=1 twice: http://u:p@h/x?k=1",
                          "http://u:p@h/x?k=1"),
            "Failed for http://h/x twice: http://h/x");
}

}  // namespace
}  // namespace kavo::util
