// The rules of file intentions, and the verdict of every kind of intention.
//
// A path is joined to the project root as the executor joins it, then the
// symbolic links along it are resolved, the dangling ones included (a write
// through a link creates the link's target): that is the file a tool would
// really touch. Deny matchers see the path as given and as resolved; reads stay
// inside the project and writes inside an allowed directory unless a human says
// otherwise. A file with another name (a hard link) counts as lying outside,
// and a write to the project's own files (what decides the next run, and the
// record) always asks a human. An allowed call carries the file it was judged
// on, so the executor touches exactly that one.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>

#include "esaa/orchestrator.hpp"
#include "events/store/store_backend.hpp"
#include "util/text/cut.hpp"
#include "util/text/utf8.hpp"

namespace kavo::esaa {
namespace {

namespace fs = std::filesystem;
using engine::tools::Intention;

// More hops than this is a loop, as the kernel counts.
constexpr int kMaxLinkHops = 40;

std::deque<std::string> components_of(std::string_view path) {
  std::deque<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = std::min(path.find('/', start), path.size());
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// `base` (absolute, its links already resolved) joined with `rest`, with every
// symbolic link resolved up to the first component that does not exist (the
// rest is taken as written); nothing when a component cannot be examined or
// the links loop.
std::optional<std::string> resolve_links_under(std::string base, std::string_view rest) {
  std::deque<std::string> pending = components_of(rest);
  std::string result = std::move(base);
  bool exists = true;
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      result = parent_of(result);
      continue;
    }
    const std::string candidate = join(result, part);
    if (!exists) {
      result = candidate;
      continue;
    }
    struct stat info{};
    if (::lstat(candidate.c_str(), &info) != 0) {
      if (errno != ENOENT) return std::nullopt;
      exists = false;
      result = candidate;
      continue;
    }
    if (!S_ISLNK(info.st_mode)) {
      result = candidate;
      continue;
    }
    if (++hops > kMaxLinkHops) return std::nullopt;
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
    const auto length = ::readlink(candidate.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    auto inner = components_of(target);
    pending.insert(pending.begin(), inner.begin(), inner.end());
    if (target.starts_with('/')) result = "/";
  }
  return result;
}

// The absolute path with every symbolic link resolved (see resolve_links_under).
std::optional<std::string> resolve_links(std::string_view absolute) {
  return resolve_links_under("/", absolute);
}

// The file a tool would touch for `path`: joined to the root unless absolute,
// links resolved. Nothing for a path the file system cannot answer for (or one
// holding a NUL byte, which the system call would cut short).
std::optional<std::string> resolve_tool_path(const fs::path& root, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path.starts_with('/')) return resolve_links(path);
  return resolve_links((root / std::string(path)).string());
}

bool is_inside(const std::string& dir, const std::string& path) {
  if (dir == "/") return true;
  return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

bool is_protected(const OrchestratorRules& rules, const std::string& resolved, bool want_folder) {
  for (const auto& entry : rules.protected_paths) {
    if (entry.folder != want_folder) continue;
    const auto path = resolve_links_under(entry.base, entry.rest);
    if (path && is_inside(*path, resolved)) return true;
  }
  return false;
}

// A file that already has another name elsewhere: writing it changes that
// other file too, wherever it lies.
bool has_other_names(const std::string& resolved) {
  struct stat info{};
  return ::lstat(resolved.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1;
}

// `resolved` as a path under `dir`, which contains it.
std::string relative_to(const std::string& dir, const std::string& resolved) {
  if (dir == "/") return resolved.substr(1);
  return resolved.size() > dir.size() ? resolved.substr(dir.size() + 1) : std::string();
}

// The deepest directory of the resolved `dir` that exists now: a write into an
// allowed directory that is missing creates it from there, through no link.
std::string existing_ancestor(std::string dir) {
  for (;;) {
    struct stat info{};
    if (dir == "/" || ::lstat(dir.c_str(), &info) == 0) return dir;
    dir = parent_of(dir);
  }
}

// The write's file under the allowed directory that contains it.
engine::tools::ConfinedFile confine_write(const std::string& dir, const std::string& resolved) {
  std::string anchor = existing_ancestor(dir);
  std::string relative = relative_to(anchor, resolved);
  return {std::move(anchor), std::move(relative)};
}

std::optional<std::string> deny_match(const OrchestratorRules& rules, std::string_view given,
                                      const std::optional<std::string>& resolved) {
  if (auto hit = match_path_patterns(rules.deny_matchers, given)) return hit;
  if (resolved) return match_path_patterns(rules.deny_matchers, *resolved);
  return std::nullopt;
}

RuleVerdict require(std::string reason) {
  return {RuleVerdict::Kind::RequireApproval, std::move(reason)};
}

RuleVerdict deny(std::string reason) {
  return {RuleVerdict::Kind::Deny, std::move(reason)};
}

std::string unresolvable(std::string_view path) {
  return "File path could not be resolved, approval required: " + std::string(path);
}

RuleVerdict judge_write(const OrchestratorRules& rules, std::string_view path) {
  const auto resolved = resolve_tool_path(rules.project_root, path);
  if (auto hit = deny_match(rules, path, resolved)) {
    return deny("File write denied (" + *hit + "): " + std::string(path));
  }
  if (!resolved) return require(unresolvable(path));
  if (rules.file_write.allowed_dirs.empty()) {
    return require("No allowed_dirs configured, file write requires approval: " +
                   std::string(path));
  }
  if (is_protected(rules, *resolved, true)) {
    return require("File write into a protected project folder requires approval: " +
                   std::string(path));
  }
  if (is_protected(rules, *resolved, false)) {
    return require("File write to a protected project file requires approval: " +
                   std::string(path));
  }
  const std::string outside = "File write outside allowed directories: " + std::string(path);
  for (const auto& dir : rules.file_write.allowed_dirs) {
    const auto resolved_dir = resolve_tool_path(rules.project_root, dir);
    if (!resolved_dir || !is_inside(*resolved_dir, *resolved)) continue;
    if (has_other_names(*resolved)) {
      return require("File write to a file with several names requires approval: " +
                     std::string(path));
    }
    return {.kind = RuleVerdict::Kind::Allow,
            .reason = {},
            .confined = confine_write(*resolved_dir, *resolved)};
  }
  return require(outside);
}

RuleVerdict judge_read(const OrchestratorRules& rules, std::string_view path) {
  const auto resolved = resolve_tool_path(rules.project_root, path);
  if (auto hit = deny_match(rules, path, resolved)) {
    return deny("File read denied (" + *hit + "): " + std::string(path));
  }
  if (!resolved) return require(unresolvable(path));
  const std::string root = rules.project_root.string();
  const std::string outside =
      "File read outside the project requires approval: " + std::string(path);
  if (!is_inside(root, *resolved)) return require(outside);
  std::optional<engine::tools::FileIdentity> judged;
  struct stat info{};
  if (::lstat(resolved->c_str(), &info) == 0) {
    // Its other name may lie anywhere, a secret's included.
    if (S_ISREG(info.st_mode) && info.st_nlink > 1) {
      return require("File read of a file with several names requires approval: " +
                     std::string(path));
    }
    judged = engine::tools::FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                                         static_cast<std::uint64_t>(info.st_ino)};
  }
  return {.kind = RuleVerdict::Kind::Allow,
          .reason = {},
          .confined = engine::tools::ConfinedFile{root, relative_to(root, *resolved), judged}};
}

// One engine's word on a command. A deny wins over everything, then a
// require-approval; only a command every engine allows runs without a human.
RuleVerdict judge_shell(const policy::PolicyEngine& engine, std::string_view command) {
  const auto decision = policy::policy_check(engine, command);
  switch (decision.kind) {
    case policy::PolicyDecision::Kind::Allow:
      return {};
    case policy::PolicyDecision::Kind::Deny:
      return deny(decision.message);
    case policy::PolicyDecision::Kind::RequireApproval:
      break;
  }
  return require("Shell command requires approval: " +
                 std::string(util::cut_at_char_boundary(command, 100)));
}

RuleVerdict judge_shell(const OrchestratorRules& rules, const policy::PolicyEngine* agent_policy,
                        std::string_view command) {
  RuleVerdict project = judge_shell(*rules.policy, command);
  if (!agent_policy || project.kind == RuleVerdict::Kind::Deny) return project;
  RuleVerdict agent = judge_shell(*agent_policy, command);
  if (agent.kind == RuleVerdict::Kind::Deny) return agent;
  return project.kind == RuleVerdict::Kind::RequireApproval ? project : agent;
}

// What a write must never change without a human, whatever allowed_dirs says:
// the folders and files that decide what the next run does (the event log's
// folder, the interpreter, Python tools loaded without any policy, pipelines,
// agents, the project file, the package's build file with the lock file and
// the interpreter version that decide what `kavo fetch` installs into .venv,
// the repository with its hooks) and the files that hold the record (the event
// log and the connectors' cursor file, each with SQLite's side files: a hot
// rollback journal is played back into its database when it is next opened).
constexpr std::array<std::string_view, 6> kProtectedFolders = {".kavo",     ".venv",  "tools",
                                                               "pipelines", "agents", ".git"};
constexpr std::array<std::string_view, 4> kProtectedFiles = {"project.yml", "pyproject.toml",
                                                             "uv.lock", ".python-version"};
constexpr std::string_view kCursorFile = ".kavo/connectors.db";
constexpr std::array<std::string_view, 4> kSqliteFileSuffixes = {"", "-wal", "-shm", "-journal"};

std::vector<ProtectedPath> protected_project_paths(const fs::path& root,
                                                   const std::optional<std::string>& store) {
  const std::string base = root.string();
  std::vector<ProtectedPath> out;
  for (const auto folder : kProtectedFolders) out.push_back({base, std::string(folder), true});
  for (const auto file : kProtectedFiles) out.push_back({base, std::string(file), false});
  std::vector<ProtectedPath> record_files = {{base, std::string(kCursorFile), false}};
  auto backend = events::store::resolve_store_backend(store, root);
  if (backend && backend->sqlite()) {
    const std::string log = backend->sqlite()->path.lexically_normal().string();
    if (is_inside(base, log) && log != base) {
      record_files.push_back({base, relative_to(base, log), false});
    } else {
      record_files.push_back({"/", log, false});
    }
  }
  // A file inside a protected folder needs no entry of its own (the default
  // event log and the cursor file live in .kavo): the folder's entry follows
  // the folder wherever a link takes it. Every entry costs each judgement of
  // a write one look at the file system.
  const auto in_protected_folder = [&](const ProtectedPath& file) {
    for (const auto folder : kProtectedFolders) {
      if (file.base == base && is_inside(std::string(folder), file.rest)) return true;
    }
    return false;
  };
  for (const auto& file : record_files) {
    if (in_protected_folder(file)) continue;
    for (const auto suffix : kSqliteFileSuffixes) {
      out.push_back({file.base, file.rest + std::string(suffix), false});
    }
  }
  return out;
}

}  // namespace

std::string RuleVerdict::text() const {
  switch (kind) {
    case Kind::Allow:
      return "approved";
    case Kind::Deny:
      return "denied: " + reason;
    case Kind::RequireApproval:
      return "requires_approval: " + reason;
  }
  return "approved";
}

OrchestratorRules OrchestratorRules::make(config::FileWriteContract file_write,
                                          std::shared_ptr<const policy::PolicyEngine> policy,
                                          const fs::path& project_root,
                                          const std::optional<std::string>& store) {
  auto matchers = policy::compile_glob_list(BUILTIN_FILE_DENY_GLOBS, file_write.deny_patterns);
  std::error_code ec;
  auto absolute = fs::absolute(project_root, ec);
  if (ec) absolute = project_root;
  auto resolved = resolve_links(absolute.string());
  const fs::path root = resolved ? fs::path(*resolved) : absolute;
  return OrchestratorRules{.file_write = std::move(file_write),
                           .deny_matchers = std::move(matchers),
                           .policy = std::move(policy),
                           .project_root = root,
                           .protected_paths = protected_project_paths(root, store)};
}

RuleVerdict judge_intention(const OrchestratorRules& rules, const Intention& intention,
                            const policy::PolicyEngine* agent_policy) {
  using namespace engine::tools;
  if (const auto* shell = intention.get_if<ExecuteShellCommand>()) {
    return judge_shell(rules, agent_policy, shell->command);
  }
  if (const auto* write = intention.get_if<WriteFile>()) return judge_write(rules, write->path);
  if (const auto* read = intention.get_if<ReadFile>()) return judge_read(rules, read->path);
  // No sub-agent can be started; asking a human to approve one would only end in
  // an error after the approval.
  if (intention.get_if<SpawnSubAgent>()) return deny("Sub-agent spawn is not available");
  return {};
}

RuleVerdict judge_with_explanation(const OrchestratorRules& rules, const Intention& intention,
                                   const std::optional<std::string>& explanation,
                                   const policy::PolicyEngine* agent_policy) {
  auto verdict = judge_intention(rules, intention, agent_policy);
  if (verdict.kind == RuleVerdict::Kind::Allow && explanation) {
    verdict.kind = RuleVerdict::Kind::RequireApproval;
    verdict.reason = *explanation;
  }
  return verdict;
}

std::function<std::optional<engine::tools::ConfinedFile>()> read_judged_again(
    std::shared_ptr<const OrchestratorRules> rules, std::string path) {
  return [rules = std::move(rules),
          path = std::move(path)]() -> std::optional<engine::tools::ConfinedFile> {
    auto verdict = judge_read(*rules, path);
    if (verdict.kind != RuleVerdict::Kind::Allow) return std::nullopt;
    return std::move(verdict.confined);
  };
}

std::string requires_approval_explanation(std::string_view tool_name) {
  return "tool '" + std::string(tool_name) + "' is marked requires_approval: true";
}

std::vector<std::string> normalize_path(std::string_view path) {
  std::vector<std::string> kept;
  const bool absolute = path.starts_with('/');
  for (auto& part : components_of(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(std::move(part));
      }
      continue;
    }
    kept.push_back(std::move(part));
  }
  return kept;
}

std::optional<std::string> match_path_patterns(std::span<const policy::Matcher> matchers,
                                               std::string_view path) {
  std::string normalized = path.starts_with('/') ? "/" : "";
  const auto parts = normalize_path(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) normalized.push_back('/');
    normalized += parts[i];
  }
  // The matchers read UTF-8: a name with ill-formed bytes (a link target on disk)
  // is matched with U+FFFD in their place, so "\xff.env" still ends in ".env".
  if (!util::is_valid_utf8(normalized)) normalized = util::sanitize_utf8(normalized);
  const auto slash = normalized.rfind('/');
  const std::string last = slash == std::string::npos ? normalized : normalized.substr(slash + 1);
  for (const auto& matcher : matchers) {
    if (matcher.matches(normalized) || matcher.matches(last)) return matcher.source();
  }
  return std::nullopt;
}

}  // namespace kavo::esaa
