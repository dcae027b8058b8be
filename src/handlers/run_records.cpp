/*
 * Builds requests for self-contained runs, renders a run's result as one JSON object, and settles
 * the stream id when the caller gave none.
 */
#include "handlers/run_records.hpp"

#include <utility>

#include "util/json/writer.hpp"

namespace kavo::handlers {

PipelineRunRequest PipelineRunRequest::make(std::string pipeline,
                                            std::map<std::string, std::string> inputs) {
  PipelineRunRequest request;
  request.pipeline = std::move(pipeline);
  request.inputs = std::move(inputs);
  request.correlation_id = util::Uuid::new_v4();
  return request;
}

std::string RunPipelineResult::to_json_text() const {
  util::JsonWriter out;
  out.begin_object();
  out.key("pipeline_name").string(pipeline_name);
  out.key("stream_id").string(stream_id);
  out.key("success").boolean(success);
  out.key("final_output");
  // The key is written either way: a missing output becomes null, while an empty one stays an
  // empty string.
  if (final_output) {
    out.string(*final_output);
  } else {
    out.null();
  }
  out.key("step_results").begin_object();
  for (const auto& [id, result] : step_results) out.key(id).raw(result.to_json_text());
  out.end_object();
  out.end_object();
  return std::move(out).take();
}

std::string default_stream_id(const std::optional<std::string>& given, std::string_view pipeline) {
  // Only a missing id is replaced; a given empty string comes back as it is.
  if (given) return *given;
  return "pipeline-" + std::string(pipeline) + "-" + util::Uuid::new_v4().to_string();
}

}  // namespace kavo::handlers
