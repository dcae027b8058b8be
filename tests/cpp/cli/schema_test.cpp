/*
 * Asks schema_text for one kind or for all of them and checks both the refusals and the printed
 * JSON, comparing the combined document with the ones given singly.
 */
#include "cli/schema.hpp"

#include <gtest/gtest.h>

namespace kavo::cli {
namespace {

TEST(SchemaCommand, ChoosesKindsAndFailsWithTheirNames) {
  struct Case {
    std::optional<std::string> kind;
    bool all;
    const char* error;  // null: succeeds
  };
  // An empty kind is still a given kind and is refused as unknown. With all set the kind is not
  // judged, so even "Project" succeeds.
  const Case cases[] = {
      {std::nullopt, false, "specify a config kind (project, agent, pipeline, tool), or use --all"},
      {"Project", false,
       "unknown config kind 'Project'; expected one of: project, agent, pipeline, tool"},
      {"", false, "unknown config kind ''; expected one of: project, agent, pipeline, tool"},
      {"agent", false, nullptr},
      {"Project", true, nullptr},
  };
  for (const Case& c : cases) {
    auto text = schema_text(c.kind, c.all);
    if (c.error) {
      ASSERT_FALSE(text) << *text;
      EXPECT_EQ(text.error(), c.error);
    } else {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(text->substr(text->size() - 2), "}\n");
    }
  }
}

TEST(SchemaCommand, AllHoldsTheFourDocumentsSortedByKind) {
  auto all = schema_text(std::nullopt, true);
  ASSERT_TRUE(all);
  const auto value = nlohmann::json::parse(*all);
  std::vector<std::string> kinds;
  for (const auto& [kind, document] : value.items()) {
    kinds.push_back(kind);
    EXPECT_EQ(document["$schema"], "http://json-schema.org/draft-07/schema#");
    auto alone = schema_text(kind, false);
    ASSERT_TRUE(alone);
    EXPECT_EQ(nlohmann::json::parse(*alone), document);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"agent", "pipeline", "project", "tool"}));
  EXPECT_EQ(all->rfind("\n}\n"), all->size() - 3);
  EXPECT_EQ(*schema_text(std::nullopt, true), *all);
  // The parsed object iterates in key order whatever the text's order, so this raw prefix is what
  // shows that "agent" is printed first.
  EXPECT_EQ(all->substr(0, 18), "{\n  \"agent\": {\n   ");
}

}  // namespace
}  // namespace kavo::cli
