// The chain check that reports exempt rows beside checked ones, from the store's
// own walk and from the interface's default, which must agree.
#include <filesystem>

#include "forwarding_store.hpp"
#include "store_fixture.hpp"

namespace kavo::events::store::testing {
namespace {

class ChainCheckTest : public StoreFixture {};

TEST_F(ChainCheckTest, CountsCheckedAndExemptRowsAlike) {
  ForwardingStore fallback(store_);
  struct Step {
    const char* name;
    std::function<void(ChainCheckTest&)> change;
    ChainCheck expected;
  };
  const Step steps[] = {
      {"no rows, no head", [](ChainCheckTest&) {}, {0, 0}},
      {"two rows from before the chain",
       [](ChainCheckTest& t) {
         t.append("s");
         t.append("s");
         t.exec("UPDATE events SET hash = '', prev_hash = ''; DELETE FROM stream_heads;");
       },
       {0, 2}},
      {"three chained rows after them",
       [](ChainCheckTest& t) {
         for (int i = 0; i < 3; ++i) t.append("s");
       },
       {3, 2}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(*this);
    EXPECT_EQ(run(store_->check_chain("s")).value(), step.expected);
    EXPECT_EQ(run(fallback.check_chain("s")).value(), step.expected);
    EXPECT_EQ(run(store_->verify_chain("s")).value(), step.expected.verified);
  }
  exec("DELETE FROM events WHERE sequence = 5");
  const auto broken = run(store_->check_chain("s"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), run(fallback.check_chain("s")).error());
}

// A passive checkpoint folds the write-ahead log into the main file; a store
// that skipped it would leave the main file at its schema's size.
TEST_F(ChainCheckTest, CheckpointFoldsTheLogIntoTheMainFile) {
  const std::string big(200'000, 'x');
  for (int i = 0; i < 12; ++i) {
    Event event = Event::create("s", ResponseReady{"c", big + std::to_string(i)}, "engine");
    append(event);
  }
  const auto wal = std::filesystem::path(path_.string() + "-wal");
  ASSERT_GT(std::filesystem::file_size(wal), 2'000'000u);
  const auto before = std::filesystem::file_size(path_);
  ASSERT_LT(before, 1'000'000u) << "the log was folded in before the checkpoint";
  ASSERT_TRUE(run(store_->checkpoint()).has_value());
  EXPECT_GT(std::filesystem::file_size(path_), 2'000'000u);
}

}  // namespace
}  // namespace kavo::events::store::testing
