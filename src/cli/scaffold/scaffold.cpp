/*
 * Sets up a new project in the current directory. init_command checks the example name and finds
 * the directory, then init_project does the work from constant tables of folders and files.
 * Existing project files are looked for before the first write; after that come the folders, the
 * files with their placeholders filled, and the .gitignore entries, and the listing is returned as
 * the result. An error ends the call at once and leaves in place what was made so far.
 */
#include "cli/scaffold/scaffold.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/command_tree.hpp"
#include "cli/scaffold/listing.hpp"
#include "cli/scaffold/templates.hpp"
#include "util/text/unicode_trim.hpp"
#include "util/text/utf8.hpp"

namespace kavo::cli {

namespace fs = std::filesystem;

namespace {

// init_project takes the telegram files for whatever example it is given, so a second name here
// also needs a choice there.
constexpr std::string_view kKnownExamples[] = {"telegram"};
// `.env` is listed too: the guide the scaffold writes says it is ignored.
constexpr std::string_view kGitignoreEntries[] = {".env", ".venv/", ".kavo/", "__pycache__/"};

// Says which placeholders file_text replaces: none, the project name, or the project name and the
// version.
enum class Fill { AsIs, Name, NameAndVersion };

// A file's text comes either from a template or, with an empty template_path, from `literal`, as
// for .python-version. The two paths may differ: .env.example is made from telegram/env.example.
struct ScaffoldFile {
  std::string_view path;           // under the root
  std::string_view template_path;  // under the templates folder; empty: `literal`
  Fill fill = Fill::AsIs;
  std::string_view literal = {};
};

// Every folder in a `path` must also be in kDirs, because write_scaffold_file creates no folders.
// The order here is the order of writing and of the names in the overwrite message.
constexpr ScaffoldFile kDefaultFiles[] = {
    {"project.yml", "default/project.yml", Fill::Name},
    {"agents/default.yml", "default/agents/default.yml", Fill::Name},
    {"pipelines/main.yml", "default/pipelines/main.yml"},
    {"tools/web_search.yml", "common/tools/web_search.yml"},
    {"tools/web_scrape.yml", "common/tools/web_scrape.yml"},
    {"AGENTS.md", "common/AGENTS.md"},
    {"pyproject.toml", "common/pyproject.toml", Fill::NameAndVersion},
    {".python-version", "", Fill::AsIs, "3.12\n"},
};

// An entry without a Fill is copied unchanged, so a placeholder put into such a template would end
// up in the user's project.
constexpr ScaffoldFile kTelegramFiles[] = {
    {"project.yml", "telegram/project.yml", Fill::Name},
    {"agents/assistant.yml", "telegram/agents/assistant.yml"},
    {"agents/reviewer.yml", "telegram/agents/reviewer.yml"},
    {"pipelines/chat.yml", "telegram/pipelines/chat.yml"},
    {"tools/web_search.yml", "common/tools/web_search.yml"},
    {"tools/web_scrape.yml", "common/tools/web_scrape.yml"},
    {"tools/broadcast.yml", "telegram/tools/broadcast.yml"},
    {"tools/get_weather.py", "telegram/tools/get_weather.py"},
    {"tools/translate.py", "telegram/tools/translate.py"},
    {"AGENTS.md", "common/AGENTS.md"},
    {".env.example", "telegram/env.example"},
    {"pyproject.toml", "common/pyproject.toml", Fill::NameAndVersion},
    {".python-version", "", Fill::AsIs, "3.12\n"},
};

// The process umask narrows `mode`: under a umask of 022, 0777 becomes 0755 while 0700 stays 0700.
struct ScaffoldDir {
  std::string_view name;
  mode_t mode;
};

// `.kavo` will hold the event log, which only its owner should read.
constexpr ScaffoldDir kDirs[] = {
    {"agents", 0777}, {"pipelines", 0777}, {"tools", 0777}, {".kavo", 0700}};

std::string system_error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Anything at the path counts, a dangling link included.
bool something_at(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// The search goes on behind the inserted text, so a project itself named "__PROJECT_NAME__" does
// not make the loop run forever. `from` must not be empty, as it would match without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// `quoted_name` is inserted as it is, so it must already have gone through double_quoted_inner.
std::string file_text(const ScaffoldFile& file, std::string_view quoted_name) {
  std::string text(file.template_path.empty() ? file.literal
                                              : scaffold_template(file.template_path));
  if (file.fill != Fill::AsIs) replace_all(text, "__PROJECT_NAME__", quoted_name);
  if (file.fill == Fill::NameAndVersion) replace_all(text, "__KAVO_VERSION__", kVersion);
  return text;
}

std::expected<void, std::string> create_scaffold_dir(const fs::path& root, const ScaffoldDir& dir) {
  const fs::path path = root / dir.name;
  // Whatever stands at the path is kept with its contents and mode, which lets a project be set up
  // around existing folders.
  if (something_at(path)) return {};
  if (::mkdir(path.c_str(), dir.mode) != 0) {
    return std::unexpected("cannot create " + std::string(dir.name) +
                           "/: " + system_error_text(errno));
  }
  return {};
}

std::expected<void, std::string> write_scaffold_file(const fs::path& path, std::string_view text) {
  const auto failed = [&](int error) {
    return std::unexpected("cannot write " + path.string() + ": " + system_error_text(error));
  };
  // O_TRUNC discards old content. init_project therefore rules out existing files first, and
  // merge_gitignore passes the complete new text, not just its additions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text: if 4096 of 5000 bytes are taken, the next call starts
    // at offset 4096 with the remaining 904. An interrupted call has written nothing and is
    // repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) return failed(errno);
  return {};
}

// Reads the file's bytes; a file that cannot be read counts as empty.
std::string read_bytes(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The trimmed line must equal the entry exactly, so ".venv" does not count as ".venv/". A last
// line without a line feed is compared too: `end` becomes the text's size, and the next `start`
// lies past it and ends the loop.
bool has_line(std::string_view text, std::string_view entry) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (util::trim_unicode(text.substr(start, end - start)) == entry) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// A given name is used unchecked, even an empty one. The fallback covers a root without a last
// component, such as "/", and a folder name that is not UTF-8.
std::string project_name_for(const fs::path& root, const std::optional<std::string>& name) {
  if (name) return *name;
  const std::string last = root.filename().string();
  if (last.empty() || !util::is_valid_utf8(last)) return "my-project";
  return last;
}

std::string double_quoted_inner(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned code = 0x110000;
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < text.size()) {
      // U+0080 to U+009F: C1 controls, which neither format allows raw.
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        // Skips the second byte of the pair, which the escape already covers.
        ++i;
      }
    }
    if (code != 0x110000) {
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::expected<void, std::string> merge_gitignore(const fs::path& root,
                                                 std::span<const std::string_view> entries) {
  const fs::path path = root / ".gitignore";
  // The bytes are kept as they are, UTF-8 or not, so nothing the user wrote is lost.
  const std::string before = read_bytes(path);
  std::string text = before;
  for (std::string_view entry : entries) {
    // Looks at the text built so far, so an entry given twice is added once.
    if (has_line(text, entry)) continue;
    // Without this line feed, a file ending in ".env" would continue as ".env.venv/".
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += entry;
    text += '\n';
  }
  // With nothing to add, the file is not opened for writing at all.
  if (text == before) return {};
  return write_scaffold_file(path, text);
}

std::expected<std::string, std::string> init_project(const fs::path& root,
                                                     const InitOptions& options) {
  const bool telegram = options.example.has_value();
  const std::string name = project_name_for(root, options.name);
  // Checked apart from the other files, although both tables contain project.yml, so that an
  // existing project gets its own message.
  if (something_at(root / "project.yml")) {
    return std::unexpected(
        std::string("project.yml already exists — this directory is already a kavo project"));
  }
  const std::span<const ScaffoldFile> files = telegram
                                                  ? std::span<const ScaffoldFile>(kTelegramFiles)
                                                  : std::span<const ScaffoldFile>(kDefaultFiles);

  // A user's own files of the same names are never replaced.
  std::string existing;
  // All clashes are gathered before failing, so the user sees the whole list at once, for example
  // "AGENTS.md, pyproject.toml".
  for (const ScaffoldFile& file : files) {
    if (!something_at(root / file.path)) continue;
    if (!existing.empty()) existing += ", ";
    existing += file.path;
  }
  if (!existing.empty()) {
    return std::unexpected("refusing to overwrite existing files: " + existing +
                           ". Move them aside or run `kavo init` in an empty directory.");
  }

  // Folders come first, since the files below are opened inside them.
  for (const ScaffoldDir& dir : kDirs) {
    if (auto made = create_scaffold_dir(root, dir); !made) return std::unexpected(made.error());
  }
  const std::string quoted_name = double_quoted_inner(name);
  for (const ScaffoldFile& file : files) {
    if (auto written = write_scaffold_file(root / file.path, file_text(file, quoted_name));
        !written) {
      return std::unexpected(written.error());
    }
  }
  // .gitignore is in neither file table, so an existing one does not stop the setup but is
  // extended.
  if (auto merged = merge_gitignore(root, kGitignoreEntries); !merged) {
    return std::unexpected(merged.error());
  }
  return telegram ? telegram_scaffold_listing(name) : default_scaffold_listing(name);
}

std::expected<std::string, std::string> init_command(const InitOptions& options) {
  if (options.example) {
    bool known = false;
    std::string available;
    // The loop does not stop at a match, because the same pass collects the names for the error
    // message.
    for (std::string_view example : kKnownExamples) {
      if (example == *options.example) known = true;
      if (!available.empty()) available += ", ";
      available += example;
    }
    if (!known) {
      return std::unexpected("unknown example '" + *options.example + "'. Available: " + available);
    }
  }
  std::error_code error;
  // The error_code overload does not throw on a failed lookup, such as a deleted working
  // directory, so that comes back as an ordinary error text.
  const fs::path root = fs::current_path(error);
  if (error) return std::unexpected("cannot determine cwd: " + error.message());
  return init_project(root, options);
}

}  // namespace kavo::cli
