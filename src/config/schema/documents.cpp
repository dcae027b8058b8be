/*
 * Maps a configuration kind to its top-level record and builds that record's schema document.
 */
#include "config/schema/documents.hpp"

#include "config/schema/records.hpp"

namespace kavo::config {

std::optional<nlohmann::json> schema_document(std::string_view kind) {
  namespace records = schema_records;
  // A kind added to kSchemaKinds also needs a branch here, or it falls through to null and yields
  // no document.
  const SchemaRecord* top = kind == "project"    ? &records::kProject
                            : kind == "agent"    ? &records::kAgent
                            : kind == "pipeline" ? &records::kPipeline
                            : kind == "tool"     ? &records::kTool
                                                 : nullptr;
  if (!top) return std::nullopt;
  return SchemaGenerator{}.document(*top);
}

}  // namespace kavo::config
