// Raw event texts: the store's own answer against the interface's default
// (decode, then write), which the listing must match byte for byte.
#include "events/event_samples.hpp"
#include "forwarding_store.hpp"
#include "store_fixture.hpp"

namespace kavo::events::store::testing {
namespace {

class JsonTextsTest : public StoreFixture {
 public:
  std::vector<StoredEventJson> own(std::uint64_t from = 0, std::uint64_t limit = 1000) {
    return run(store_->read_all_json_with_global_seq(from, limit)).value();
  }
  std::vector<StoredEventJson> reference(std::uint64_t from = 0, std::uint64_t limit = 1000) {
    ForwardingStore fallback(store_);
    return run(fallback.read_all_json_with_global_seq(from, limit)).value();
  }
};

TEST_F(JsonTextsTest, SameTextsAsDecodingAndWriting) {
  std::vector<EventKind> kinds = events::testing::sample_kinds();
  for (EventKind& kind : events::testing::extra_sample_kinds()) kinds.push_back(kind);
  const char* streams[] = {"s", "quote\"and\\slash", "caf\u00E9\x01"};
  int n = 0;
  for (const EventKind& kind : kinds) {
    Event event = Event::create(streams[n++ % 3], kind, "engine");
    if (n % 5 == 0) event.sequence = 77;  // a caller's sequence is replaced by the stored one
    if (n % 7 == 0) event.correlation_id = util::Uuid::new_v4();
    append(event);
  }
  const auto texts = own();
  ASSERT_EQ(texts.size(), kinds.size());
  EXPECT_EQ(texts, reference());
  EXPECT_EQ(own(3, 2), reference(3, 2));
  EXPECT_EQ(texts[2].kind_tag, kinds[2].kind_tag());
  EXPECT_NE(texts[4].json.find("\"sequence\":2,"), std::string::npos) << texts[4].json;
}

// A row whose text is not in the writer's form is decoded and written again; a
// row that cannot be decoded fails the read as decoding would.
TEST_F(JsonTextsTest, OtherRowsAreRewrittenOrRefused) {
  append("a");
  append("b");
  exec("UPDATE events SET data = replace(data, '{\"id\"', '{ \"id\"') WHERE stream_id = 'a'");
  EXPECT_EQ(own(), reference());
  EXPECT_EQ(own()[0].json.substr(0, 7), "{\"id\":\"");

  exec("UPDATE events SET data = '{\"id\":1}' WHERE stream_id = 'b'");
  const auto broken = run(store_->read_all_json_with_global_seq(0, 10));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), StoreError::Kind::Serialization);
  ForwardingStore fallback(store_);
  EXPECT_EQ(broken.error(), run(fallback.read_all_json_with_global_seq(0, 10)).error());
}

}  // namespace
}  // namespace kavo::events::store::testing
