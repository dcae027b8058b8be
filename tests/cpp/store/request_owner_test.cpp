#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "events/store/request_owner.hpp"
#include "store_fixture.hpp"

namespace kavo::events::store {
namespace {

namespace fs = std::filesystem;

std::string stat_line(std::int64_t pid, const std::string& comm, char state,
                      std::uint64_t start_ticks) {
  // Fields 4..21 as zeros, then field 22 (the start time) and a few more.
  std::string line = std::to_string(pid) + " (" + comm + ") " + state;
  for (int field = 4; field <= 21; ++field) line += " 0";
  return line + " " + std::to_string(start_ticks) + " 0 0 0\n";
}

TEST(RequestOwner, StatFieldsCountFromTheLastParenthesis) {
  auto stat = parse_proc_stat(stat_line(7, "odd) R (name", 'S', 4242));
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->start_ticks, 4242u);
  EXPECT_FALSE(parse_proc_stat("7 (short) S 1 2").has_value());
  EXPECT_FALSE(parse_proc_stat("no parenthesis").has_value());
}

TEST(RequestOwner, AliveOnlyWhenBootPidStateAndStartTimeAgree) {
  const fs::path proc = testing::make_temp_dir();
  fs::create_directories(proc / "sys/kernel/random");
  std::ofstream(proc / "sys/kernel/random/boot_id") << "boot-1\n";
  auto process = [&](std::int64_t pid, char state, std::uint64_t ticks) {
    fs::create_directories(proc / std::to_string(pid));
    std::ofstream(proc / std::to_string(pid) / "stat") << stat_line(pid, "kavo", state, ticks);
  };
  process(100, 'S', 5000);
  process(101, 'Z', 5000);
  process(102, 'R', 9999);
  struct Case {
    const char* what;
    RequestOwner owner;
    bool alive;
  };
  const Case cases[] = {
      {"running", {"boot-1", 100, 5000}, true},     {"exited", {"boot-1", 103, 5000}, false},
      {"pid reused", {"boot-1", 102, 5000}, false}, {"zombie", {"boot-1", 101, 5000}, false},
      {"other boot", {"boot-0", 100, 5000}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_owner_alive(c.owner, proc.string()), c.alive) << c.what;
  }
  fs::remove_all(proc);
}

TEST(RequestOwner, ThisProcessIsItsOwnLiveOwner) {
  const auto& me = current_request_owner();
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->pid, ::getpid());
  EXPECT_TRUE(request_owner_alive(*me));
  RequestOwner restarted = *me;
  restarted.start_ticks += 1;
  EXPECT_FALSE(request_owner_alive(restarted));
}

}  // namespace
}  // namespace kavo::events::store
