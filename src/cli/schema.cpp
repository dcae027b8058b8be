/*
 * Produces the output of `kavo schema` from the documents that config::schema_document supplies.
 * run_schema_command asks schema_text for the text, and schema_text fetches each document through
 * schema_command, so an unknown kind is reported in the same words whichever way it was asked for.
 * Errors travel up as strings, and standard output is written only after the last of them could
 * occur.
 */
#include "cli/schema.hpp"

#include "cli/commands.hpp"
#include "config/schema/documents.hpp"
#include "util/io/stdout_writer.hpp"
#include "util/json/pretty_text.hpp"

namespace kavo::cli {

namespace {

std::string kind_names() {
  std::string out;
  for (std::string_view kind : config::kSchemaKinds) {
    if (!out.empty()) out += ", ";
    out += kind;
  }
  return out;
}

}  // namespace

std::expected<nlohmann::json, std::string> schema_command(std::string_view kind) {
  auto document = config::schema_document(kind);
  if (!document) {
    return std::unexpected("unknown config kind '" + std::string(kind) +
                           "'; expected one of: " + kind_names());
  }
  return std::move(*document);
}

std::expected<std::string, std::string> schema_text(const std::optional<std::string>& kind,
                                                    bool all) {
  nlohmann::json value;
  // `all` is tested first: when a kind is given as well, it is neither used nor checked, so even
  // an unknown one raises no error.
  if (all) {
    value = nlohmann::json::object();
    for (std::string_view each : config::kSchemaKinds) {
      auto document = schema_command(each);
      if (!document) return std::unexpected(document.error());
      value[std::string(each)] = std::move(*document);
    }
  } else if (kind) {
    auto document = schema_command(*kind);
    if (!document) return std::unexpected(document.error());
    value = std::move(*document);
  } else {
    return std::unexpected("specify a config kind (" + kind_names() + "), or use --all");
  }
  return util::json_value_pretty_text(value) + "\n";
}

CommandResult run_schema_command(const Schema& args) {
  auto text = schema_text(args.kind, args.all);
  if (!text) return std::unexpected(text.error());
  util::stdout_writer().write(*text);
  return {};
}

}  // namespace kavo::cli
