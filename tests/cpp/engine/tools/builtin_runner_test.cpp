/*
 * Runs the built-in file and memory tools through execute_builtin_tool and checks both the exact
 * outcome and what is left behind in real files and recorded events. The fixture prepares one
 * context_ that each tool call reads, so a test changes context_.confined or context_.memory first
 * and then calls the tool. Plain tests resolve paths against the working directory. Confined tests
 * hand over the file a judgement settled on, and probe links, replaced files and a directory
 * swapped by a second thread. Memory tests follow the chain of sequence numbers from one write to
 * the next.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/tools/builtin_runner.hpp"
#include "engine/tools/run_memory.hpp"
#include "engine/tools/tool_outcome_print.hpp"
#include "esaa/orchestrator.hpp"
#include "runtime/runtime_fixture.hpp"
#include "util/process/unique_fd.hpp"

namespace kavo::engine::tools {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Gives each test its own working directory, run memory and correlation id. Helpers take paths
// relative to the working directory, but also accept absolute ones.
class BuiltinRunnerTest : public runtime::testing::StoreBusFixture {
 public:
  void SetUp() override {
    // The base fixture must be set up first, because the lines below already use dir_ and bus_.
    StoreBusFixture::SetUp();
    // The working directory sits one level below dir_, so a test can put files outside it and
    // still stay inside the fixture's own directory.
    context_.working_dir = (dir_ / "work").string();
    fs::create_directories(context_.working_dir);
    context_.memory = RunMemory::create(bus_);
    context_.stream_id = "pipeline-p-1";
    context_.correlation_id = util::Uuid::new_v4();
  }

  // Drives the tool's coroutine to its end before returning. The context is read at the time of
  // the call, so an assignment to context_.confined or context_.memory applies from the next call
  // on.
  ToolOutcome call(const std::string& name, const std::string& arguments) {
    return run(execute_builtin_tool(name, arguments, context_));
  }

  // An absolute path on the right of operator/ replaces the left side, which is how tests write
  // outside the working directory. The parent directory must exist, since a failed open is not
  // reported. The temporary stream closes at the end of the statement, so the bytes are in the
  // file before a tool looks at it.
  void write(const fs::path& relative, const std::string& bytes) {
    std::ofstream(fs::path(context_.working_dir) / relative, std::ios::binary) << bytes;
  }

  // A file that cannot be opened yields an empty string, so a comparison with non-empty text also
  // proves that the file exists.
  std::string slurp(const fs::path& relative) {
    std::ifstream in(fs::path(context_.working_dir) / relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Keeps the order in which the stream is read. The memory tests depend on it when they compare
  // each write with the one before.
  std::vector<events::Event> memory_events() {
    std::vector<events::Event> found;
    for (auto& event : read(context_.stream_id)) {
      if (event.kind.get_if<events::MemoryWritten>()) found.push_back(event);
    }
    return found;
  }

  // Shared by the helpers and changed by the tests between calls.
  ToolCallContext context_;
};

TEST_F(BuiltinRunnerTest, FileToolsAndTheirFailures) {
  const std::string work = context_.working_dir;
  write("big.txt", std::string(10000, 'a'));
  write("denied.txt", "[denied by nobody]");
  // In UTF-8 the byte E9 announces a sequence of three bytes, but the file ends there, so the text
  // is not valid UTF-8.
  write("latin1.txt", "caf\xE9");
  write("blocker", "a file where a directory should be");
  write(dir_ / "outside.txt", "outside");
  struct Case {
    std::string name;
    std::string arguments;
    ToolOutcome outcome;
  };
  // The cases share one directory and compare the full text, system error included. The two
  // escaped characters in two.txt take two bytes each, hence 4 bytes and not 2 characters. An
  // unknown tool with broken JSON reports the JSON, so arguments are parsed before the name is
  // looked up. An array instead of an object, or a key of the wrong type, counts as a missing
  // argument.
  const Case cases[] = {
      {"read_file", R"({"path":"big.txt"})",
       ToolOutcome::success(std::string(8000, 'a') + "...\n[truncated at 8000 chars]")},
      // The kind never comes from the text.
      {"read_file", R"({"path":"denied.txt"})", ToolOutcome::success("[denied by nobody]")},
      {"read_file", R"({"path":")" + (dir_ / "outside.txt").string() + R"("})",
       ToolOutcome::success("outside")},
      {"read_file", R"({"path":"none.txt"})",
       ToolOutcome::failure("failed to read " + work + "/none.txt: No such file or directory")},
      {"read_file", R"({"path":"latin1.txt"})",
       ToolOutcome::failure("failed to read " + work +
                            "/latin1.txt: stream did not contain valid UTF-8")},
      {"read_file", R"({"path":"."})",
       ToolOutcome::failure("failed to read " + work + "/.: Is a directory")},
      {"write_file", R"({"path":"out/deep/a.txt","content":"hello"})",
       ToolOutcome::success("Written 5 bytes to out/deep/a.txt")},
      {"write_file", R"({"path":"two.txt","content":"\u00e9\u00e9"})",
       ToolOutcome::success("Written 4 bytes to two.txt")},
      {"write_file", R"({"path":"blocker/x.txt","content":"x"})",
       ToolOutcome::failure("failed to create directories: Not a directory")},
      {"write_file", R"({"content":"x"})", ToolOutcome::failure("missing 'path' argument")},
      {"write_file", R"({"path":"x.txt"})", ToolOutcome::failure("missing 'content' argument")},
      {"read_file", R"(["path"])", ToolOutcome::failure("missing 'path' argument")},
      {"read_memory", R"({"key":"never"})", ToolOutcome::success("[memory key 'never' not found]")},
      {"read_memory", R"({"key":5})", ToolOutcome::failure("missing 'key' argument")},
      {"write_memory", R"({"key":"k"})", ToolOutcome::failure("missing 'content' argument")},
      {"spawn_sub_agent", R"({"name":"a","task":"b"})",
       ToolOutcome::failure("unknown built-in tool: spawn_sub_agent")},
      {"no_such_tool", "not json",
       ToolOutcome::failure("invalid tool arguments JSON: expected ident at line 1 column 2")},
      {"read_file", "",
       ToolOutcome::failure("invalid tool arguments JSON: EOF while parsing a value at line 1 "
                            "column 0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.arguments);
    EXPECT_EQ(call(c.name, c.arguments), c.outcome);
  }
  // The outcome text alone does not prove a write, so the files are read back. The directories
  // out/deep did not exist before the call.
  EXPECT_EQ(slurp("out/deep/a.txt"), "hello");
  EXPECT_EQ(slurp("two.txt"), "\xC3\xA9\xC3\xA9");
  // Neither reading an unknown key nor a write_memory call without content may leave an event in
  // the stream.
  EXPECT_TRUE(memory_events().empty());
}

// Neither tool waits on anything but a regular file: a FIFO with or without a
// reader, or a device, is refused at once.
TEST_F(BuiltinRunnerTest, FileToolsRefuseWhatIsNotARegularFile) {
  const std::string work = context_.working_dir;
  ASSERT_EQ(::mkfifo((work + "/lonely").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((work + "/heard").c_str(), 0600), 0);
  // O_NONBLOCK lets the open return although no writer exists; without it the test would hang
  // here. The descriptor stays open to the end of the test, so "heard" has a reader during all the
  // cases.
  util::UniqueFd reader(::open((work + "/heard").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  struct Case {
    std::string name;
    std::string path;
    std::string failure;
  };
  // The absolute device paths also show that the working directory is not put in front of them in
  // the message.
  const Case cases[] = {
      {"read_file", "lonely", "failed to read " + work + "/lonely: not a regular file"},
      {"read_file", "heard", "failed to read " + work + "/heard: not a regular file"},
      {"read_file", "/dev/zero", "failed to read /dev/zero: not a regular file"},
      {"write_file", "lonely", "failed to write " + work + "/lonely: not a regular file"},
      {"write_file", "heard", "failed to write " + work + "/heard: not a regular file"},
      {"write_file", "/dev/null", "failed to write /dev/null: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.path);
    // The same arguments serve both tools; read_file gets a content it has no use for.
    EXPECT_EQ(call(c.name, R"({"path":")" + c.path + R"(","content":"x"})"),
              ToolOutcome::failure(c.failure));
  }
}

// Only the bytes shown are read, so only they must be UTF-8.
// A write over a file on a file system without room for the new contents
// fails before it cuts the old ones; one that fits replaces them whole.
TEST_F(BuiltinRunnerTest, AWriteThatFindsNoRoomLeavesTheOldContentsWhole) {
  const fs::path disk = fs::path(context_.working_dir) / "small";
  fs::create_directories(disk);
  // Mounting needs privileges that an ordinary test run may lack, so a refusal skips the test
  // instead of failing it.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "a small tmpfs cannot be mounted here: " << std::strerror(errno);
  }
  // Declared after the mount has succeeded, so the skip above does not unmount anything. The
  // destructor runs on each later way out of the test, and MNT_DETACH detaches the mount even
  // while something still uses it.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string old = "twenty-three bytes old\n";
  struct Case {
    std::string name;
    std::size_t size;
    bool fits;
  };
  // The mount holds 256 KiB, which is 262,144 bytes: 300,000 cannot fit and 100,000 can. The
  // 3-byte case is shorter than the 23 bytes of old text, so a write that did not drop the old
  // contents would leave a tail of 20 bytes.
  const Case cases[] = {
      {"big.txt", 300'000, false}, {"fits.txt", 100'000, true}, {"short.txt", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "small/" + c.name;
    // Each file starts with the old text, so the failing case can show that it survived.
    write(path, old);
    const std::string content(c.size, 'n');
    const ToolOutcome outcome =
        call("write_file", nlohmann::json{{"path", path}, {"content", content}}.dump());
    if (c.fits) {
      EXPECT_EQ(outcome,
                ToolOutcome::success("Written " + std::to_string(c.size) + " bytes to " + path));
      EXPECT_EQ(slurp(path), content);
    } else {
      EXPECT_EQ(outcome, ToolOutcome::failure("failed to write " + context_.working_dir + "/" +
                                              path + ": No space left on device"));
      EXPECT_EQ(slurp(path), old);
    }
  }
}

TEST_F(BuiltinRunnerTest, ReadFileShowsTheHeadOfAFileOfAnySize) {
  // The invalid byte FF is at offset 8000, the first one past the part shown, so it must not make
  // the read fail.
  write("tail.txt", std::string(8000, 'a') + "\xff");
  // The accented letter takes the bytes at offsets 7999 and 8000, so a cut at 8000 would split it.
  // The whole character is dropped and 7999 letters remain.
  write("across.txt", std::string(7999, 'a') + "\u00e9" + "tail");
  const std::string note = "...\n[truncated at 8000 chars]";
  EXPECT_EQ(call("read_file", R"({"path":"tail.txt"})"),
            ToolOutcome::success(std::string(8000, 'a') + note));
  EXPECT_EQ(call("read_file", R"({"path":"across.txt"})"),
            ToolOutcome::success(std::string(7999, 'a') + note));

  const fs::path huge = fs::path(context_.working_dir) / "huge.bin";
  {
    // The inner block closes the descriptor before the tool opens the file.
    util::UniqueFd fd(::open(huge.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_TRUE(fd);
    // Extending with ftruncate sets the length without storing data, so the file costs almost no
    // disk space and reads as zero bytes. The off_t operand matters, because 3 << 30 does not fit
    // in a 32-bit int.
    ASSERT_EQ(::ftruncate(fd.get(), off_t{3} << 30), 0);  // 3 GiB of holes
  }
  struct rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  // Zero bytes are valid UTF-8, so the head comes back as 8000 of them instead of an error.
  EXPECT_EQ(call("read_file", R"({"path":"huge.bin"})"),
            ToolOutcome::success(std::string(8000, '\0') + note));
  struct rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // On Linux ru_maxrss is the peak resident size in KiB, so the limit is 64 MiB. Loading the 3 GiB
  // file whole would push the peak far beyond it.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak grew by KiB";
}

// Sets up two ways out of the allowed folder, a directory link and a hard link to an outside file,
// and checks that a confined write takes neither.
TEST_F(BuiltinRunnerTest, AConfinedWriteGoesToTheJudgedFileOrNowhere) {
  const fs::path work = context_.working_dir;
  const fs::path outside = dir_ / "outside";
  fs::create_directories(work / "allowed" / "real");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, work / "allowed" / "escape");
  write(outside / "victim.txt", "keep");
  // The hard link is a regular file inside the allowed folder, so refusing symbolic links would
  // not catch it. Its inode is also reachable as the outside victim.txt.
  fs::create_hard_link(outside / "victim.txt", work / "allowed" / "twin.txt");
  const std::string allowed = (work / "allowed").string();
  struct Case {
    std::string relative;
    ToolOutcome outcome;
  };
  // The path argument is what the model wrote; the judged file is what counts.
  const Case cases[] = {
      {"real/a.txt", ToolOutcome::success("Written 5 bytes to p")},
      {"new/deep/b.txt", ToolOutcome::success("Written 5 bytes to p")},
      {"escape/c.txt",
       ToolOutcome::failure("failed to create directories: Too many levels of symbolic links")},
      {"escape", ToolOutcome::failure("failed to write " + work.string() +
                                      "/p: Too many levels of symbolic links")},
      {"twin.txt", ToolOutcome::failure("failed to write " + work.string() +
                                        "/p: the file has another name (a hard link)")},
  };
  // In "escape/c.txt" the link is a parent directory and in "escape" it is the target itself, so
  // the first fails while directories are made and the second while the file is written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    // The file to write is given by the folder and the relative name together, while "p" from the
    // arguments appears only in the messages.
    context_.confined = ConfinedFile{allowed, c.relative};
    EXPECT_EQ(call("write_file", R"({"path":"p","content":"hello"})"), c.outcome);
  }
  EXPECT_EQ(slurp("allowed/real/a.txt"), "hello");
  EXPECT_EQ(slurp("allowed/new/deep/b.txt"), "hello");
  EXPECT_FALSE(fs::exists(work / "p"));
  EXPECT_EQ(slurp(outside / "victim.txt"), "keep");
  // Only victim.txt may be there; a second entry would mean that a write went through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  // A missing allowed directory is made from the deepest one that exists.
  context_.confined = ConfinedFile{work.string(), "fresh/allowed/x.txt"};
  // Here the base is the working directory, and both "fresh" and "fresh/allowed" have to be
  // created below it.
  EXPECT_EQ(call("write_file", R"({"path":"p","content":"x"})"),
            ToolOutcome::success("Written 1 bytes to p"));
  EXPECT_EQ(slurp("fresh/allowed/x.txt"), "x");
}

// The new contents go to a new file renamed into place: the old file, which
// another name or a descriptor may still reach, keeps what it held, and the
// new one keeps its mode. Nothing else is left beside it.
TEST_F(BuiltinRunnerTest, AConfinedWriteReplacesTheFileWholeAndKeepsItsMode) {
  const fs::path work = context_.working_dir;
  fs::create_directories(work / "out");
  write("out/kept.txt", "old");
  // chmod sets the mode exactly, whatever the umask was when the file was created, so the later
  // comparison with 0640 is reliable.
  ASSERT_EQ(::chmod((work / "out/kept.txt").c_str(), 0640), 0);
  // This descriptor keeps the old inode reachable after the name has moved to the new file.
  util::UniqueFd old(::open((work / "out/kept.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old);
  ASSERT_EQ(::mkfifo((work / "out/fifo").c_str(), 0600), 0);
  struct Case {
    std::string relative;
    ToolOutcome outcome;
  };
  // An empty relative name stands for the allowed folder itself, so the write is refused as one to
  // a directory.
  const Case cases[] = {
      {"kept.txt", ToolOutcome::success("Written 3 bytes to p")},
      {"made.txt", ToolOutcome::success("Written 3 bytes to p")},
      {"fifo", ToolOutcome::failure("failed to write " + work.string() + "/p: not a regular file")},
      {"", ToolOutcome::failure("failed to write " + work.string() + "/p: Is a directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    context_.confined = ConfinedFile{(work / "out").string(), c.relative};
    EXPECT_EQ(call("write_file", R"({"path":"p","content":"new"})"), c.outcome);
  }
  EXPECT_EQ(slurp("out/kept.txt"), "new");
  char held[8] = {};
  // Writing in place would show "new" through this descriptor. The buffer has room for 8 bytes, so
  // a result of 3 also shows that the old file did not grow.
  EXPECT_EQ(::pread(old.get(), held, sizeof held, 0), 3);
  EXPECT_EQ(std::string(held, 3), "old");
  EXPECT_EQ(fs::status(work / "out/kept.txt").permissions(), fs::perms(0640));
  // The three entries are kept.txt, made.txt and fifo; a temporary file left over would be a
  // fourth.
  EXPECT_EQ(std::distance(fs::directory_iterator(work / "out"), fs::directory_iterator()), 3);
}

// Names a file by device and inode, which stay the same under a rename and differ between two
// files that exist together on one system. lstat does not follow a link in the last component. A
// path that cannot be examined aborts the program, as gtest's ASSERT macros do not work in a
// function that returns a value.
FileIdentity identity_of(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) std::abort();
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// A confined read opens the file it was judged on, under the judged folder and
// through no link, or reads nothing.
TEST_F(BuiltinRunnerTest, AConfinedReadOpensTheJudgedFileOrNothing) {
  const fs::path work = context_.working_dir;
  write("a.txt", "text");
  write("b.txt", "other");
  write(dir_ / "secret.txt", "secret");
  fs::create_directories(work / "d");
  fs::create_symlink(dir_ / "secret.txt", work / "link.txt");
  fs::create_directory_symlink(work / "d", work / "to-d");
  write("d/c.txt", "inside");
  fs::create_hard_link(dir_ / "secret.txt", work / "twin.txt");
  const std::string failed = "failed to read " + work.string() + "/p: ";
  struct Case {
    std::string relative;
    std::optional<FileIdentity> judged;
    ToolOutcome outcome;
  };
  // The link cases carry the identity of the file the link leads to, so an identity check alone
  // would let them pass; they must fail because of the link. A judgement without an identity does
  // not match a file that exists, yet a file that is still missing reports the plain system error.
  const Case cases[] = {
      {"a.txt", identity_of(work / "a.txt"), ToolOutcome::success("text")},
      {"d/c.txt", identity_of(work / "d/c.txt"), ToolOutcome::success("inside")},
      {"a.txt", identity_of(work / "b.txt"),
       ToolOutcome::failure(failed + "the file changed after it was judged")},
      {"a.txt", std::nullopt,
       ToolOutcome::failure(failed + "the file changed after it was judged")},
      {"link.txt", identity_of(dir_ / "secret.txt"),
       ToolOutcome::failure(failed + "Too many levels of symbolic links")},
      {"to-d/c.txt", identity_of(work / "d/c.txt"),
       ToolOutcome::failure(failed + "Too many levels of symbolic links")},
      {"twin.txt", identity_of(work / "twin.txt"),
       ToolOutcome::failure(failed + "the file has another name (a hard link)")},
      {"", identity_of(work), ToolOutcome::failure(failed + "Is a directory")},
      {"none.txt", std::nullopt, ToolOutcome::failure(failed + "No such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    context_.confined = ConfinedFile{work.string(), c.relative, c.judged};
    EXPECT_EQ(call("read_file", R"({"path":"p"})"), c.outcome);
  }
}

// A read whose file was replaced after the judgement (here: judged on an
// identity no file has) asks the rules again, a bounded number of times, and
// reads the new file only when they let it through; a second name given to the
// judged file itself is refused without asking.
TEST_F(BuiltinRunnerTest, AReadOfAFileReplacedSinceTheJudgementIsJudgedAgain) {
  const fs::path work = context_.working_dir;
  write("a.txt", "new version");
  write("b.txt", "other");
  fs::create_symlink(work / "b.txt", work / "link.txt");
  write(dir_ / "secret.txt", "secret");
  fs::create_hard_link(dir_ / "secret.txt", work / "twin.txt");
  // Stands for an outdated judgement: it is compared with the device and inode of the opened file
  // and does not match.
  const FileIdentity replaced{0, 0};
  const std::string failed = "failed to read " + work.string() + "/p: ";
  int judgements = 0;
  // The verdict of every new judgement: the file the read may open, or nothing.
  const auto judged_again = [&](std::optional<ConfinedFile> verdict) {
    // The returned callback holds its own copy of the verdict but counts in the test's variable,
    // so the loop can see how often the tool asked.
    return [&judgements, verdict] {
      ++judgements;
      return verdict;
    };
  };
  struct Case {
    std::string relative;
    std::optional<ConfinedFile> verdict;
    ToolOutcome outcome;
    int judgements;
  };
  // The last number is how often the rules must be asked. A verdict that matches the file ends
  // after 1 question, and so does a refusal. One that keeps naming the outdated identity is asked
  // for 3 times before the read gives up.
  const Case cases[] = {
      {"a.txt", ConfinedFile{work.string(), "a.txt", identity_of(work / "a.txt")},
       ToolOutcome::success("new version"), 1},
      {"a.txt", std::nullopt, ToolOutcome::failure(failed + "the file changed after it was judged"),
       1},
      {"a.txt", ConfinedFile{work.string(), "a.txt", replaced},
       ToolOutcome::failure(failed + "the file changed after it was judged"), 3},
      // A link put in the file's place, resolved by the new judgement.
      {"link.txt", ConfinedFile{work.string(), "b.txt", identity_of(work / "b.txt")},
       ToolOutcome::success("other"), 1},
      {"link.txt", std::nullopt, ToolOutcome::failure(failed + "Too many levels of symbolic links"),
       1},
      {"twin.txt", ConfinedFile{work.string(), "a.txt", identity_of(work / "a.txt")},
       ToolOutcome::failure(failed + "the file has another name (a hard link)"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative + " judged again " + std::to_string(c.judgements) + " time(s)");
    // The counter is shared by the cases, so it starts again from zero for each one.
    judgements = 0;
    // The twin needs its true identity: only then is the second name the reason for the refusal,
    // and not a changed file.
    const auto judged = c.relative == "twin.txt" ? identity_of(work / "twin.txt") : replaced;
    context_.confined = ConfinedFile{work.string(), c.relative, judged, judged_again(c.verdict)};
    EXPECT_EQ(call("read_file", R"({"path":"p"})"), c.outcome);
    EXPECT_EQ(judgements, c.judgements);
  }
}

// The test swaps a directory of the allowed folder with a link to the outside
// while it judges and writes: every write lands inside or fails. A round in
// which no judgement allowed a write (the swapper was off the processor with
// the link in place throughout), or in which the swapper never ran, shows
// nothing and is repeated, a bounded number of times, so that the outcome never
// depends on how the threads were scheduled.
TEST_F(BuiltinRunnerTest, ASymlinkSwappedAfterTheJudgementCannotRedirectTheWrite) {
  const fs::path work = context_.working_dir;
  const fs::path outside = dir_ / "outside";
  fs::create_directories(work / "allowed" / "sub");
  fs::create_directories(outside);
  // Starts as a link beside the real directory; each exchange turns "sub" into the link and
  // "other" into the directory, or back.
  fs::create_directory_symlink(outside, work / "allowed" / "other");
  auto policy = std::make_shared<const policy::PolicyEngine>(config::PolicyConfig{});
  const auto rules = esaa::OrchestratorRules::make(
      config::FileWriteContract{.allowed_dirs = {"allowed"}, .deny_patterns = {}}, policy, work);

  // The two threads share only these atomics and the directory entries being swapped.
  std::atomic<bool> stop = false;
  std::atomic<int> swaps = 0;
  std::atomic<bool> unsupported = false;
  const std::string sub = (work / "allowed" / "sub").string();
  const std::string other = (work / "allowed" / "other").string();
  std::thread swapper([&] {
    while (!stop) {
      // RENAME_EXCHANGE swaps both names in one step, so "sub" exists at each moment, either as
      // the directory or as the link. An error other than the two handled below is simply tried
      // again.
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) {
        ++swaps;
      } else if (errno == EINVAL || errno == ENOSYS) {
        unsupported = true;
        return;
      }
    }
  });
  while (swaps == 0 && !unsupported) std::this_thread::yield();
  if (unsupported) {
    // The thread must be joined before the skip returns, because destroying a joinable std::thread
    // terminates the program.
    swapper.join();
    GTEST_SKIP() << "this file system cannot exchange two names atomically";
  }
  int judged_inside = 0;
  int written = 0;
  int rounds = 0;
  bool conclusive = false;
  for (; rounds < 200 && !conclusive; ++rounds) {
    // Let the swapper run before each round, so that a round does not start in
    // the state the last long time slice left behind.
    const int before = swaps;
    // Waits for at least one new swap, but gives up after a million yields so that a stalled
    // swapper cannot hang the test.
    for (int spin = 0; swaps == before && spin < 1'000'000; ++spin) std::this_thread::yield();
    int allowed = 0;
    const int at_start = swaps;
    for (int i = 0; i < 400; ++i) {
      const std::string path =
          "allowed/sub/r" + std::to_string(rounds) + "f" + std::to_string(i) + ".txt";
      const auto verdict = esaa::judge_intention(rules, WriteFile{path, "x"});
      // The link was probably in place at this moment; a refused path is not written, so it proves
      // nothing about the race.
      if (verdict.kind != esaa::RuleVerdict::Kind::Allow) continue;
      ++allowed;
      // Between the verdict and this write the swapper keeps running, and that gap is what the
      // test is about.
      context_.confined = verdict.confined;
      // A failed write is acceptable here, so it is left out of the count without failing the
      // test.
      if (call("write_file", R"({"path":")" + path + R"(","content":"x"})").ok()) ++written;
    }
    judged_inside += allowed;
    // Both conditions are needed: without an allowed write nothing was attempted, and without a
    // new swap nothing raced against it.
    conclusive = allowed > 0 && swaps != at_start;
  }
  // Stopping and joining first keeps the directories still while the outside folder is counted.
  // That count is checked even if no round was conclusive.
  stop = true;
  swapper.join();
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 0)
      << written << " of " << judged_inside << " allowed writes succeeded";
  if (!conclusive) {
    GTEST_SKIP() << "in " << rounds << " rounds no judgement allowed a write while the swapper ran";
  }
}

TEST_F(BuiltinRunnerTest, MemoryWritesRecordTheSequenceOfThePreviousWrite) {
  EXPECT_EQ(call("write_memory", R"({"key":"k","content":"one"})"),
            ToolOutcome::success("Stored memory key 'k'"));
  EXPECT_EQ(call("write_memory", R"({"key":"k","content":"two"})"),
            ToolOutcome::success("Stored memory key 'k'"));
  EXPECT_EQ(call("read_memory", R"({"key":"k"})"), ToolOutcome::success("two"));

  auto written = memory_events();
  ASSERT_EQ(written.size(), 2u);
  const auto& first = *written[0].kind.get_if<events::MemoryWritten>();
  const auto& second = *written[1].kind.get_if<events::MemoryWritten>();
  EXPECT_EQ(first, (events::MemoryWritten{"k", "one", std::nullopt}));
  // The second event points at the sequence of the first, while the first has no earlier write to
  // name.
  EXPECT_EQ(second, (events::MemoryWritten{"k", "two", written[0].sequence}));
  for (const auto& event : written) {
    EXPECT_EQ(event.source, "agent");
    EXPECT_EQ(event.correlation_id, context_.correlation_id);
  }
  // The run memory keeps each value with the sequence of its own event, which the next write of
  // that key would record as its predecessor.
  EXPECT_EQ(context_.memory->get("k"), (MemoryEntry{"two", written[1].sequence}));

  // A new run starts with an empty memory.
  context_.memory = RunMemory::create(bus_);
  EXPECT_EQ(call("read_memory", R"({"key":"k"})"),
            ToolOutcome::success("[memory key 'k' not found]"));
}

// Starts all writes before waiting for any, so that they overlap on one executor. Each completion
// handler counts itself, and the coroutine polls those counts.
asio::awaitable<void> write_many(const ToolCallContext& context, int count) {
  auto executor = co_await asio::this_coro::executor;
  int finished = 0;
  int succeeded = 0;
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(executor,
                   execute_builtin_tool(
                       "write_memory",
                       R"({"key":"shared","content":"v)" + std::to_string(i) + R"("})", context),
                   [&](std::exception_ptr, ToolOutcome outcome) {
                     ++finished;
                     if (outcome.ok()) ++succeeded;
                   });
  }
  // Each 1 ms wait suspends this coroutine and lets the spawned writes go on. The limit of 10,000
  // rounds makes it at least 10 seconds before lost writes show up as a failed count.
  for (int spin = 0; spin < 10000 && finished < count; ++spin) {
    asio::steady_timer timer(executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  EXPECT_EQ(succeeded, count);
}

TEST_F(BuiltinRunnerTest, ConcurrentWritesOfOneKeyFormAChain) {
  run(write_many(context_, 20));
  auto written = memory_events();
  ASSERT_EQ(written.size(), 20u);
  // Empty at first, because the first write of the key has no predecessor. Afterwards it holds the
  // sequence of the event just checked, so two writes naming the same predecessor would fail.
  std::optional<std::uint64_t> previous;
  for (const auto& event : written) {
    EXPECT_EQ(event.kind.get_if<events::MemoryWritten>()->previous_value_seq, previous);
    previous = event.sequence;
  }
  // The final value is taken from the last event, as the test does not assume that the writes are
  // recorded in the order they were started.
  const auto& last = *written.back().kind.get_if<events::MemoryWritten>();
  EXPECT_EQ(context_.memory->get("shared"), (MemoryEntry{last.value, written.back().sequence}));
}

// The join works on the text alone: one slash separates the parts even if the directory already
// ends in one, and ".." stays in the result unresolved.
TEST(JoinToolPath, AbsoluteReplacesRelativeAppends) {
  EXPECT_EQ(join_tool_path("/w", "a/b"), "/w/a/b");
  EXPECT_EQ(join_tool_path("/w/", "a"), "/w/a");
  EXPECT_EQ(join_tool_path("/w", "/etc/x"), "/etc/x");
  EXPECT_EQ(join_tool_path("/w", "../up"), "/w/../up");
}

}  // namespace
}  // namespace kavo::engine::tools
