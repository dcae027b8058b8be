/*
 * Checks how a store setting becomes a backend and how a backend prints itself. Each test walks a
 * table of cases, and the first three pass every setting to resolve_store_backend with the same
 * project root. An accepted setting is compared with a whole StoreBackend value, a refused one by
 * its error type and full message. The last test builds backends directly and compares their debug
 * text.
 */
#include "events/store/store_backend.hpp"

#include <gtest/gtest.h>

namespace kavo::events::store {
namespace {

// Absolute, so the expected paths don't depend on the folder the test runs in.
const std::filesystem::path kRoot = "/projects/demo";

TEST(ResolveStoreBackend, DefaultFileForAbsentBlankOrSqlite) {
  // The last entry shows that blanks are trimmed at both ends and that multi-byte blanks count
  // too.
  const std::optional<std::string> settings[] = {
      std::nullopt, "", "   ", "sqlite", "  sqlite\n", "\t\v\f\rsqlite\xC2\xA0\xE3\x80\x80",
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.value_or("<absent>"));
    auto backend = resolve_store_backend(setting, kRoot);
    ASSERT_TRUE(backend.has_value());
    EXPECT_EQ(*backend, StoreBackend(StoreBackend::Sqlite{kRoot / ".kavo" / "events.db"}));
  }
}

TEST(ResolveStoreBackend, SqlitePathsAndPostgresUrls) {
  struct Case {
    std::string setting;
    StoreBackend expected;
  };
  // A relative path after the prefix is joined to the root, while an absolute one stands alone.
  // Only the outer blanks go: the space in "sqlite: spaced.db" becomes part of the file name.
  const Case cases[] = {
      {"sqlite:log.db", StoreBackend::Sqlite{kRoot / "log.db"}},
      {"sqlite:data/x/log.db", StoreBackend::Sqlite{kRoot / "data/x/log.db"}},
      {"  sqlite:/var/lib/log.db  ", StoreBackend::Sqlite{"/var/lib/log.db"}},
      {"sqlite: spaced.db", StoreBackend::Sqlite{kRoot / " spaced.db"}},
      {"sqlite:", StoreBackend::Sqlite{kRoot / ""}},
      // An overlong encoding of a blank is malformed, not white space: it stays.
      {"sqlite:log.db\xC0\xA0", StoreBackend::Sqlite{kRoot / "log.db\xC0\xA0"}},
      {"postgres://", StoreBackend::Postgres{"postgres://"}},
      {" postgresql://db.local/kavo ", StoreBackend::Postgres{"postgresql://db.local/kavo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    auto backend = resolve_store_backend(c.setting, kRoot);
    ASSERT_TRUE(backend.has_value());
    EXPECT_EQ(*backend, c.expected);
  }
}

TEST(ResolveStoreBackend, RefusesOtherFormsWithTheTrimmedMaskedText) {
  struct Case {
    std::string setting;
    // The setting as the error message quotes it, after trimming and masking.
    std::string shown;
  };
  // Matching is exact, so "SQLite" and "sqlite3" are refused. Masking cuts through the last "@":
  // "user:p@ss@host" leaves "host".
  const Case cases[] = {
      {"SQLite", "SQLite"},
      {" sqlite3 ", "sqlite3"},
      {"postgres:/host/db", "postgres:/host/db"},
      {"mysql://root:hunter2@db/x", "mysql://db/x"},
      {"postgres", "postgres"},
      {"x", "x"},
      {"user:p@ss@host", "host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    auto backend = resolve_store_backend(c.setting, kRoot);
    ASSERT_FALSE(backend.has_value());
    ASSERT_TRUE(backend.error().is<config::ConfigError::UnsupportedStore>());
    EXPECT_EQ(backend.error().message(), "unsupported store URL `" + c.shown + "` in project.yml");
  }
}

TEST(StoreBackendDebugForm, QuotesAndHidesUserInformation) {
  struct Case {
    StoreBackend backend;
    std::string debug;
  };
  const Case cases[] = {
      {StoreBackend::Sqlite{"/p/.kavo/events.db"}, R"(Sqlite { path: "/p/.kavo/events.db" })"},
      {StoreBackend::Sqlite{"/p/a\"b\\c\nd"}, R"(Sqlite { path: "/p/a\"b\\c\nd" })"},
      {StoreBackend::Postgres{"postgres://host/db"}, R"(Postgres { url: "postgres://host/db" })"},
      // Passwords holding "@", "/", "?" or "#" must vanish whole.
      {StoreBackend::Postgres{"postgres://u:p@s/s?#w@host:5432/db"},
       R"(Postgres { url: "postgres://host:5432/db" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.backend.debug_string(), c.debug);
  }
}

}  // namespace
}  // namespace kavo::events::store
