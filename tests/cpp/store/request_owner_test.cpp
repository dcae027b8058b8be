#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "events/store/request_owner.hpp"
#include "store_fixture.hpp"

namespace kavo::events::store {
namespace {

namespace fs = std::filesystem;

// Puts comm in unescaped, so a caller can place parentheses and spaces inside the name. Pid, comm
// and state are fields 1 to 3 and the loop adds 18 zeros, which makes start_ticks field 22.
std::string stat_line(std::int64_t pid, const std::string& comm, char state,
                      std::uint64_t start_ticks) {
  // Fields 4..21 as zeros, then field 22 (the start time) and a few more.
  std::string line = std::to_string(pid) + " (" + comm + ") " + state;
  for (int field = 4; field <= 21; ++field) line += " 0";
  return line + " " + std::to_string(start_ticks) + " 0 0 0\n";
}

TEST(RequestOwner, StatFieldsCountFromTheLastParenthesis) {
  // The name itself contains ") R (". A parser stopping at the first closing parenthesis would
  // report state R and count the later fields from the wrong place.
  auto stat = parse_proc_stat(stat_line(7, "odd) R (name", 'S', 4242));
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->start_ticks, 4242u);
  // This line ends at field 5, so there is no start time to read and the parse must yield nothing.
  EXPECT_FALSE(parse_proc_stat("7 (short) S 1 2").has_value());
  EXPECT_FALSE(parse_proc_stat("no parenthesis").has_value());
}

// A /proc of its own: this process's "self" with its namespace, and a few
// processes. Owners of this boot and namespace are judged by their entries;
// the others are not (these never renewed, so they hold).
TEST(RequestOwner, OnlyOwnersOfThisBootAndNamespaceAreJudgedByTheirEntries) {
  const fs::path proc = testing::make_temp_dir();
  fs::create_directories(proc / "sys/kernel/random");
  std::ofstream(proc / "sys/kernel/random/boot_id") << "boot-1\n";
  const std::string me = std::to_string(::getpid());
  fs::create_directories(proc / me / "ns");
  // The link's text is what carries the namespace; its target need not exist. The directory above
  // it is named after the real pid, so that "self" leads to an entry matching getpid().
  fs::create_symlink("pid:[7]", proc / me / "ns/pid");
  fs::create_symlink(me, proc / "self");
  // The temporary stream closes at the end of its statement, so the entry is fully written before
  // any owner is judged.
  auto process = [&](std::int64_t pid, char state, std::uint64_t ticks) {
    fs::create_directories(proc / std::to_string(pid));
    std::ofstream(proc / std::to_string(pid) / "stat") << stat_line(pid, "kavo", state, ticks);
  };
  process(100, 'S', 5000);
  process(101, 'Z', 5000);
  process(102, 'R', 9999);
  // Unlike pid 103, which has no entry at all and counts as gone, an entry that exists but yields
  // no text proves nothing, so its owner holds.
  fs::create_directories(proc / "104/stat");  // there, but not readable as a file
  struct Case {
    const char* what;
    RequestOwner owner;
    OwnerState state;
  };
  // Pid 102 started at tick 9999, so an owner noted with 5000 was an earlier process under the
  // same number. With namespace pid:[8] the same mismatch means nothing, and that owner stays
  // alive.
  const Case cases[] = {
      {"running", {"boot-1", 100, 5000, "pid:[7]"}, OwnerState::Alive},
      {"exited", {"boot-1", 103, 5000, "pid:[7]"}, OwnerState::Gone},
      {"pid reused", {"boot-1", 102, 5000, "pid:[7]"}, OwnerState::Gone},
      {"zombie", {"boot-1", 101, 5000, "pid:[7]"}, OwnerState::Gone},
      {"other boot", {"boot-0", 103, 5000, "pid:[7]"}, OwnerState::Unjudged},
      {"other namespace, its pid free here", {"boot-1", 103, 5000, "pid:[8]"}, OwnerState::Alive},
      {"other namespace, its pid another's here",
       {"boot-1", 102, 5000, "pid:[8]"},
       OwnerState::Alive},
      {"entry unreadable", {"boot-1", 104, 5000, "pid:[7]"}, OwnerState::Alive},
      {"noted before namespaces, running", {"boot-1", 100, 5000, ""}, OwnerState::Alive},
      {"noted before namespaces, exited", {"boot-1", 103, 5000, ""}, OwnerState::Gone},
  };
  constexpr std::int64_t now = 1'000'000;
  for (const auto& c : cases) {
    EXPECT_EQ(judge_request_owner(c.owner, now, std::chrono::seconds{60}, proc.string()), c.state)
        << c.what;
  }
  // A /proc whose ids are not this process's own (another namespace's mount)
  // tells nothing of owners that noted their namespace.
  fs::remove(proc / "self");
  // The same owner with pid 103 was gone in the table above; only the target of "self" has
  // changed. The old link has to be removed first, since creating a symlink over an existing name
  // fails.
  fs::create_symlink("1", proc / "self");
  EXPECT_EQ(judge_request_owner({"boot-1", 103, 5000, "pid:[7]"}, now, std::chrono::seconds{60},
                                proc.string()),
            OwnerState::Alive);
  fs::remove_all(proc);
}

// Owners /proc can judge are judged by it whatever their renewals say; the
// others (another namespace, an unreadable entry) hold only while they renew.
TEST(RequestOwner, OwnersProcCannotJudgeHoldOnlyWhileTheyRenew) {
  const fs::path proc = testing::make_temp_dir();
  fs::create_directories(proc / "sys/kernel/random");
  std::ofstream(proc / "sys/kernel/random/boot_id") << "boot-1\n";
  const std::string me = std::to_string(::getpid());
  fs::create_directories(proc / me / "ns");
  fs::create_symlink("pid:[7]", proc / me / "ns/pid");
  fs::create_symlink(me, proc / "self");
  fs::create_directories(proc / "100");
  std::ofstream(proc / "100/stat") << stat_line(100, "kavo", 'S', 5000);
  fs::create_directories(proc / "104/stat");  // there, but not readable as a file
  constexpr std::int64_t now = 1'000'000;
  // The bound is inclusive: a renewal at now - 60 still holds, one at now - 61 has lapsed.
  constexpr std::chrono::seconds bound{60};
  struct Case {
    const char* what;
    RequestOwner owner;
    OwnerState state;
  };
  // A renewal time of 0 means never renewed, not an age of 1,000,000 seconds, so such an owner
  // holds. An owner of another boot stays unjudged however old its renewal is.
  const Case cases[] = {
      {"running, never renewed", {"boot-1", 100, 5000, "pid:[7]", 0}, OwnerState::Alive},
      {"running, renewal long lapsed",
       {"boot-1", 100, 5000, "pid:[7]", now - 600},
       OwnerState::Alive},
      {"exited, renewed just now", {"boot-1", 103, 5000, "pid:[7]", now}, OwnerState::Gone},
      {"other namespace, renewed just now",
       {"boot-1", 103, 5000, "pid:[8]", now},
       OwnerState::Alive},
      {"other namespace, renewed at the bound",
       {"boot-1", 103, 5000, "pid:[8]", now - 60},
       OwnerState::Alive},
      {"other namespace, a second past the bound",
       {"boot-1", 103, 5000, "pid:[8]", now - 61},
       OwnerState::Gone},
      {"other namespace, never renewed (an older writer)",
       {"boot-1", 103, 5000, "pid:[8]", 0},
       OwnerState::Alive},
      {"entry unreadable, renewal lapsed",
       {"boot-1", 104, 5000, "pid:[7]", now - 61},
       OwnerState::Gone},
      {"entry unreadable, renewed", {"boot-1", 104, 5000, "pid:[7]", now - 5}, OwnerState::Alive},
      {"other boot, renewal lapsed",
       {"boot-0", 103, 5000, "pid:[8]", now - 600},
       OwnerState::Unjudged},
      {"nobody", {}, OwnerState::Unjudged},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_request_owner(c.owner, now, bound, proc.string()), c.state) << c.what;
  }
  fs::remove_all(proc);
}

TEST(RequestOwner, RunKeysNameTheRunOrOnlyTheStream) {
  const std::string id = "0b7e6b1c-52a4-4f39-9d0c-2f1a3b4c5d6e";
  struct Case {
    std::string key;
    std::optional<RunOwnerKey> named;
  };
  // A stream id may itself contain '#'. In "run:chat#7" the tail "7" is not taken for a run id and
  // stays part of the stream, while a UUID after the last '#' is split off.
  const Case cases[] = {
      {run_owner_key("s", id), RunOwnerKey{"s", id}},
      {run_owner_key("chat#7", id), RunOwnerKey{"chat#7", id}},
      {"run:chat#7", RunOwnerKey{"chat#7", std::nullopt}},
      {"run:s", RunOwnerKey{"s", std::nullopt}},
      {"approval-1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto named = parse_run_owner_key(c.key);
    // Both sides must agree before either optional is dereferenced below, hence an assertion that
    // ends the test.
    ASSERT_EQ(named.has_value(), c.named.has_value()) << c.key;
    if (!named) continue;
    EXPECT_EQ(named->stream_id, c.named->stream_id) << c.key;
    EXPECT_EQ(named->run_id, c.named->run_id) << c.key;
  }
}

TEST(RequestOwner, ThisProcessIsItsOwnLiveOwner) {
  const auto& me = current_request_owner();
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->pid, ::getpid());
  EXPECT_TRUE(me->pid_ns.starts_with("pid:["));
  EXPECT_EQ(judge_request_owner(*me, 0), OwnerState::Alive);
  // A copy with the same pid and a start time one tick later stands for a reused pid: the entry
  // exists, but belongs to a different process.
  RequestOwner restarted = *me;
  restarted.start_ticks += 1;
  EXPECT_EQ(judge_request_owner(restarted, 0), OwnerState::Gone);
}

}  // namespace
}  // namespace kavo::events::store
