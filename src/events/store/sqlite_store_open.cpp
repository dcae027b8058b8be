// Opening a store file: which names SQLite can hold, whether the file is opened
// for writing or only for reading, and the order of the first statements, so
// that a refused file is left exactly as it was.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "events/store/sqlite_store_work.hpp"
#include "util/process/environment_number.hpp"

namespace kavo::events::store::detail {
namespace {

namespace fs = std::filesystem;
using util::sqlite::Connection;
using util::sqlite::OpenMode;

constexpr const char* kCannotOpen = "unable to open database file";
// SQLite keeps "-journal", "-wal" and "-shm" files beside the database and
// refuses (or half-creates) a database whose longest companion name does not fit.
constexpr std::size_t kLongestCompanionSuffix = sizeof("-journal") - 1;
constexpr std::size_t kFallbackNameMax = 255;

// SQLite gives some names a meaning of their own: the empty name is a private
// temporary database that vanishes on close, ":memory:" lives in memory, and a
// name beginning with "file:" is a URI whose query can change the file or the
// mode. A store path always means the file at that path, so a relative name of
// that kind is anchored at "./", and a name SQLite cannot hold whole (empty, or
// with a NUL byte that would cut it short) is refused.
std::optional<fs::path> file_name_for_sqlite(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  if (path.is_relative() && (text.starts_with("file:") || text == ":memory:")) {
    return fs::path(".") / path;
  }
  return path;
}

std::unexpected<StoreError> cannot_open(const std::string& why) {
  return std::unexpected(StoreError::connection(std::string(kCannotOpen) + ": " + why));
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::size_t name_max_in(const fs::path& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kFallbackNameMax;
}

// Measured before anything is opened, on the absolute name SQLite makes of
// the path (or the path itself when it cannot make one): SQLite fails such
// names only after it has created the database file (a long file name) or
// with its bare "unable to open" text (a long path).
Result<void> check_name_lengths(const fs::path& full) {
  const std::size_t max_path = util::sqlite::vfs_max_path_length() - kLongestCompanionSuffix;
  if (full.native().size() > max_path) {
    return cannot_open("the path is too long (" + std::to_string(full.native().size()) +
                       " bytes; at most " + std::to_string(max_path) + " fit)");
  }
  const std::string name = full.filename().native();
  const std::size_t max_name = name_max_in(folder_of(full));
  if (max_name > kLongestCompanionSuffix && name.size() > max_name - kLongestCompanionSuffix) {
    return cannot_open("the file name is too long (" + std::to_string(name.size()) +
                       " bytes; at most " + std::to_string(max_name - kLongestCompanionSuffix) +
                       " leave room for its -journal, -wal and -shm files)");
  }
  return {};
}

bool file_exists(const fs::path& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

bool writable(const fs::path& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// The header of a database in WAL mode has 2 in both its read and write
// version bytes.
bool in_wal_mode(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::array<unsigned char, 20> header{};
  const ssize_t got = ::pread(fd, header.data(), header.size(), 0);
  ::close(fd);
  constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  return got == static_cast<ssize_t>(header.size()) &&
         std::memcmp(header.data(), kMagic, sizeof kMagic) == 0 && header[18] == 2 &&
         header[19] == 2;
}

struct OpenPlan {
  OpenMode mode = OpenMode::ReadWriteCreate;
  // Why a read-only open may fail where a writable one would not; added to the
  // error so that the message names the cause.
  std::string cause;
};

// A file the user may read but not write (read-only media, another account's
// log, a folder without write access) is opened read-only, so that reading and
// verifying it work. A WAL-mode file needs a "-shm" file beside it to be read,
// which a read-only folder cannot give; when no "-wal" file lies there either,
// nothing can be writing the file, and it is read as immutable. `path` is the
// name SQLite resolves links to, beside which it keeps its other files.
OpenPlan plan_open(const fs::path& path) {
  if (!file_exists(path)) return {};  // SQLite creates it, or says why it cannot
  const bool folder_writable = writable(folder_of(path));
  if (folder_writable && writable(path)) return {};
  OpenPlan plan{OpenMode::ReadOnly, {}};
  if (folder_writable || !in_wal_mode(path)) return plan;
  if (file_exists(path.native() + "-wal")) {
    plan.cause =
        "the file is in WAL mode and a -wal file lies beside it in a folder that is not "
        "writable: SQLite cannot create the -shm file it needs to read them";
  } else {
    plan.mode = OpenMode::ReadOnlyImmutable;
    plan.cause =
        "the file is in WAL mode in a folder that is not writable and was opened as immutable";
  }
  return plan;
}

std::unexpected<StoreError> failure_with_cause(StoreError error, const OpenPlan& plan) {
  if (plan.cause.empty()) return std::unexpected(std::move(error));
  return std::unexpected(StoreError::connection(error.text() + " (" + plan.cause + ")"));
}

}  // namespace

std::chrono::milliseconds busy_timeout() {
  constexpr std::chrono::milliseconds kDefault{5000};
  // A test's own lock can then refuse writes in a fraction of the wait.
  auto ms = util::positive_number_from_environment("KAVO_STORE_BUSY_TIMEOUT_MS");
  return ms ? std::chrono::milliseconds(std::min<std::int64_t>(*ms, kDefault.count())) : kDefault;
}

Result<Connection> open_connection(const fs::path& path) {
  const auto file_name = file_name_for_sqlite(path);
  if (!file_name) return std::unexpected(StoreError::connection(kCannotOpen));
  const auto resolved = util::sqlite::vfs_full_path(*file_name);
  const fs::path full = resolved ? fs::path(*resolved) : *file_name;
  if (auto fits = check_name_lengths(full); !fits) return std::unexpected(std::move(fits.error()));
  const OpenPlan plan = plan_open(full);
  auto db = Connection::open(*file_name, plan.mode);
  if (!db) return failure_with_cause(StoreError::connection(std::move(db.error().message)), plan);
  db->set_busy_timeout(static_cast<int>(busy_timeout().count()));
  // The first statement on the file only reads: a foreign file is refused
  // before the journal mode or the schema could change it.
  if (auto checked = check_store_tables(*db); !checked) {
    return failure_with_cause(std::move(checked.error()), plan);
  }
  // SQLite opens a write-protected file read-only even when asked for more.
  if (!db->read_only()) {
    if (auto prepared = prepare_for_writing(*db); !prepared) {
      return std::unexpected(std::move(prepared.error()));
    }
  }
  return std::move(*db);
}

}  // namespace kavo::events::store::detail
