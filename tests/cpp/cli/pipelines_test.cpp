/*
 * Runs the pipeline listing against throwaway project folders and compares everything it prints,
 * colour codes included. Each test writes the files it needs, passes the folder and a recording
 * output to pipelines_command, and then reads the combined log. Files that fail to load must be
 * reported without failing the command, while an absent pipelines folder must fail it with nothing
 * printed.
 */
#include "cli/pipelines.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kavo::cli {
namespace {

namespace fs = std::filesystem;

// Both channels go into one log with a tag per call, so the tests check the order between normal
// and error output and how the text is divided into calls.
class Recorded final : public CommandOutput {
 public:
  void out(std::string_view text) override { log_ += "[out]" + std::string(text); }
  void err(std::string_view text) override { log_ += "[err]" + std::string(text); }
  void flush() override {}
  std::string log_;
};

class TempProject {
 public:
  TempProject() {
    std::string pattern = (fs::temp_directory_path() / "kavo-pipelines-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer with a unique suffix, so it needs the
    // writable string, and the path is taken from its result.
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempProject() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(PipelinesCommand, ListsLoadableFilesInNameOrderAndSkipsTheRest) {
  // The files are written out of order on purpose: a.yaml must be listed before b.yml. The count
  // of 3 includes c.yml, which is then reported as skipped because of its unresolved variable. The
  // last three files are neither counted nor mentioned: extensions are case sensitive, and ".yml"
  // is a bare name without an extension.
  TempProject project;
  project.write("pipelines/b.yml",
                "name: beta\nsteps:\n  - id: ask_them\n    ask: \"why?\"\n"
                "  - id: mail\n    tool: send\n    depends_on: [ask_them]\n"
                "  - id: chan\n    ask: hi\n    channel: ops\n    depends_on: [ask_them, mail]\n"
                "output:\n  any_of: [mail, chan]\n");
  project.write("pipelines/a.yaml",
                "name: alpha\ndescription: First one\ninputs:\n  - name: task\n  - name: lang\n"
                "steps:\n  - id: go\n    agent: writer\n    task: x\noutput:\n  step: go\n");
  project.write("pipelines/c.yml", "name: ${project.name}\nsteps: []\n");
  project.write("pipelines/notes.txt", "not a pipeline");
  project.write("pipelines/PIPE.YML", "name: upper\nsteps: []\n");
  project.write("pipelines/.yml", "name: hidden\nsteps: []\n");

  Recorded output;
  ASSERT_TRUE(pipelines_command(project.root(), output));
  const std::string dir = (project.root() / "pipelines").string();
  const std::string expected =
      "[out]\x1b[1mPipelines\x1b[0m: 3 found in " + dir + "\n\n" +
      "[out]\x1b[1malpha\x1b[0m\n"
      "  \x1b[2mdescription\x1b[0m: First one\n"
      "  \x1b[2minputs\x1b[0m: [task, lang]\n"
      "  \x1b[2msteps\x1b[0m: 1\n"
      "    \x1b[2m·\x1b[0m go \x1b[2m(writer)\x1b[0m\n"
      "  \x1b[2moutput\x1b[0m: go\n\n"
      "[out]\x1b[1mbeta\x1b[0m\n"
      "  \x1b[2minputs\x1b[0m: [none]\n"
      "  \x1b[2msteps\x1b[0m: 3\n"
      "    \x1b[2m·\x1b[0m ask_them \x1b[2m(ask:caller)\x1b[0m\n"
      "    \x1b[2m·\x1b[0m mail \x1b[2m(tool:send)\x1b[0m ← [ask_them]\n"
      "    \x1b[2m·\x1b[0m chan \x1b[2m(ask:ops)\x1b[0m ← [ask_them, mail]\n"
      "  \x1b[2moutput\x1b[0m: any_of [mail, chan]\n\n"
      "[err]\x1b[2m[skip]\x1b[0m " +
      dir +
      "/c.yml: failed to parse (unresolved template variable "
      "`${project.name}` in " +
      dir + "/c.yml)\n";
  EXPECT_EQ(output.log_, expected);
}

TEST(PipelinesCommand, EmptyAndMissingFolders) {
  TempProject project;
  Recorded none;
  auto missing = pipelines_command(project.root(), none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "no pipelines/ directory in " + project.root().string() + ". Run `kavo init` first.");
  EXPECT_EQ(none.log_, "");

  // An existing but empty folder is a success with a message, unlike the missing folder above.
  fs::create_directory(project.root() / "pipelines");
  Recorded empty;
  ASSERT_TRUE(pipelines_command(project.root(), empty));
  EXPECT_EQ(empty.log_,
            "[out]No pipelines found in " + (project.root() / "pipelines").string() + ".\n");

  // A regular file named pipelines does not count as the folder, so the command fails without
  // printing.
  TempProject file_instead;
  file_instead.write("pipelines", "a file");
  Recorded blocked;
  EXPECT_FALSE(pipelines_command(file_instead.root(), blocked));
  EXPECT_EQ(blocked.log_, "");
}

}  // namespace
}  // namespace kavo::cli
