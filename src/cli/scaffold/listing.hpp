// What `kavo init` prints after writing a scaffold.
#pragma once

#include <string>
#include <string_view>

namespace kavo::cli {

[[nodiscard]] std::string default_scaffold_listing(std::string_view project_name);
[[nodiscard]] std::string telegram_scaffold_listing(std::string_view project_name);

}  // namespace kavo::cli
