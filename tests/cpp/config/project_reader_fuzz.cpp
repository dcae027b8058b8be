// Fuzz target: any bytes read as project.yml must give a record or an error,
// never a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config_error.hpp"
#include "config/project_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto project = kavo::config::parse_project_config(text);
  if (!project) {
    auto error = kavo::config::ConfigError::invalid_yaml("project.yml", text, project.error());
    (void)error.message();
  }
  return 0;
}
