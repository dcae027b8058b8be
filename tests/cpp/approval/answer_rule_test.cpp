/*
 * Checks both halves of the approval rule: how an answer event is built from a request, and which
 * events are then accepted as an answer to it. Both tests start from the same request, and the
 * second one alters a valid grant one field at a time to find what makes it stop counting.
 */
#include "approval/answer_rule.hpp"

#include <gtest/gtest.h>

namespace kavo::approval {
namespace {

using events::ApprovalDenied;
using events::ApprovalGranted;
using events::ApprovalRequested;
using events::Event;

// The approval id and stream are fixed, and the tests repeat them as literals. The correlation id
// is new on each call, so it can only be compared with that of the same request object.
Event request() {
  return Event::create("pipeline-p-1",
                       ApprovalRequested{.approval_id = "id-1",
                                         .stream_id = "pipeline-p-1",
                                         .description = "d",
                                         .explanation = std::nullopt,
                                         .channel = "ops"},
                       "orchestrator")
      .with_correlation(util::Uuid::new_v4());
}

TEST(ApprovalAnswer, CopiesTheRequestsIdsOntoItsPayloadStream) {
  const auto asked = request();
  const auto granted = approval_answer(asked, ApprovalAnswer::Granted, "terminal:ops");
  EXPECT_EQ(granted.stream_id, "pipeline-p-1");
  EXPECT_EQ(granted.source, "approval_channel");
  EXPECT_EQ(granted.correlation_id, asked.correlation_id);
  EXPECT_EQ(granted.kind, events::EventKind(ApprovalGranted{"id-1", "pipeline-p-1", "terminal:ops",
                                                            std::nullopt}));
  // The fourth argument is the reason and lands in the last payload field; the grant above leaves
  // it out and expects nullopt there.
  const auto denied = approval_answer(asked, ApprovalAnswer::Denied, "telegram:bob", "no");
  EXPECT_EQ(denied.kind,
            events::EventKind(ApprovalDenied{"id-1", "pipeline-p-1", "telegram:bob", "no"}));
}

TEST(AcceptedAnswer, OnlyTheRequestsIdStreamAndATrustedSourceCount) {
  const auto asked = request();
  // Builds a fresh valid grant per case and applies one change, so a differing result can be
  // traced to that change.
  auto with = [&](auto change) {
    auto event = approval_answer(asked, ApprovalAnswer::Granted, "terminal:ops");
    change(event);
    return event;
  };
  // std::get throws if the payload is another type, so this is only for events made by `with`. It
  // edits the payload's own stream_id, not the one on the event.
  auto grant_payload = [](Event& e) -> ApprovalGranted& {
    return std::get<ApprovalGranted>(e.kind.payload());
  };
  struct Case {
    const char* what;
    Event event;
    std::optional<ApprovalAnswer> expected;
  };
  // The first two rows show that both answers pass unaltered. The last one carries the right id
  // and stream but is no answer, so its payload type alone rules it out.
  const Case cases[] = {
      {"grant", with([](Event&) {}), ApprovalAnswer::Granted},
      {"deny", approval_answer(asked, ApprovalAnswer::Denied, "x:y"), ApprovalAnswer::Denied},
      {"orchestrator's own", with([](Event& e) { e.source = "orchestrator"; }),
       ApprovalAnswer::Granted},
      {"other source", with([](Event& e) { e.source = "engine"; }), std::nullopt},
      {"other id", with([&](Event& e) { grant_payload(e).approval_id = "id-2"; }), std::nullopt},
      {"other payload stream", with([&](Event& e) { grant_payload(e).stream_id = "pipeline-p-2"; }),
       std::nullopt},
      {"the request itself", asked, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepted_answer(c.event, "id-1", "pipeline-p-1"), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kavo::approval
