/*
 * Checks the text printed when serving starts: the store location with its password masked, and
 * the banner lines built around such a location. Both are compared as whole strings, so spacing
 * and line order count.
 */
#include "cli/serve_banner.hpp"

#include <gtest/gtest.h>

namespace kavo::cli {
namespace {

using events::store::StoreBackend;

TEST(ServeBanner, StoreUrlPasswordIsNeverShown) {
  struct Case {
    std::string url;
    std::string shown;
  };
  // In the third URL the authority ends at the "/" before "ev@nts", so the last "@" that counts is
  // the one before "db"; the password "p@ss:x" starts after the first colon. An empty password is
  // masked too, but a user without a colon stays as it is.
  const Case cases[] = {
      {"postgres://kavo:secret@db:5432/events", "postgres://kavo:***@db:5432/events"},
      // The user information ends at the authority's last "@".
      {"postgres://kavo:p@ss@db/events", "postgres://kavo:***@db/events"},
      {"postgres://kavo:p@ss:x@db/ev@nts", "postgres://kavo:***@db/ev@nts"},
      // A query or fragment may carry a secret of its own.
      {"postgres://db/events?password=secret", "postgres://db/events"},
      {"postgres://kavo:secret@db/events?sslmode=require#frag", "postgres://kavo:***@db/events"},
      {"postgres://kavo@db/events", "postgres://kavo@db/events"},
      {"postgres://db/events", "postgres://db/events"},
      {"postgres://kavo:@db", "postgres://kavo:***@db"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mask_store_url(c.url), c.shown);
    EXPECT_EQ(banner_store_text(StoreBackend::Postgres{c.url}), c.shown);
  }
  EXPECT_EQ(banner_store_text(StoreBackend::Sqlite{"/p/.kavo/events.db"}), "/p/.kavo/events.db");
}

TEST(ServeBanner, LinesForNamedAndAllPipelines) {
  EXPECT_EQ(serve_banner({"a", "b"}, false, "/p/events.db", 250, true),
            "kavo serve: listening for PipelineRequested events targeting a, b\n"
            "  store: /p/events.db\n"
            "  poll:  250ms\n"
            "  press Ctrl+C to stop\n");
  // The final false adds the note line; the names are still listed when every pipeline is served.
  EXPECT_EQ(serve_banner({"a", "b"}, true, "s", 100, false),
            "kavo serve: listening for PipelineRequested events targeting any pipeline (--all): "
            "a, b\n"
            "  store: s\n"
            "  poll:  100ms\n"
            "  press Ctrl+C to stop\n"
            "  note:  runtime.context not set \xe2\x80\x94 using engine defaults; see "
            "docs/context.md for chat/coding profiles\n");
}

}  // namespace
}  // namespace kavo::cli
