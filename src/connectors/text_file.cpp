#include "connectors/text_file.hpp"

#include <cstdint>

#include "util/file/read_bounded.hpp"
#include "util/text/utf8.hpp"

namespace kavo::connectors {

std::filesystem::path resolve_connector_path(const std::filesystem::path& project_root,
                                             const std::string& path) {
  if (!path.empty() && path.front() == '/') return std::filesystem::path(path);
  if (path.empty()) return project_root;
  return project_root / path;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  // The connector holds the whole file by design; only regular files are
  // read, so a FIFO or a device cannot hold the start up forever.
  auto text = util::read_regular_file(path, SIZE_MAX);
  if (!text) return std::unexpected(text.error().message());
  if (!util::is_valid_utf8(*text)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

}  // namespace kavo::connectors
