// JSONPath queries (RFC 9535) over nlohmann::json values: our own evaluator.
//
// compile() accepts exactly the RFC's grammar (the whole text, "$" first,
// blanks only where the grammar allows them, integers without leading zeros
// within +-(2^53-1)) and checks that every function is used well-typed, so a
// query that compiles never fails when it runs. evaluate() yields the selected
// nodes as pointers into the document, in the RFC's order: arrays by index,
// objects in their members' order, which for nlohmann::json is ascending byte
// order of the names. Regular expressions of match() and search() are
// I-Regexps run through RE2.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavo::util {

namespace jsonpath {
struct Query;
}

class JsonPath {
 public:
  using NodeList = std::vector<const nlohmann::json*>;

  // The compiled query, or a message naming the fault and its byte position.
  [[nodiscard]] static std::expected<JsonPath, std::string> compile(std::string_view text);

  // The selected nodes; they point into `root`, which must outlive them.
  [[nodiscard]] NodeList evaluate(const nlohmann::json& root) const;

  // The first selected node, or null when nothing is selected.
  [[nodiscard]] const nlohmann::json* first(const nlohmann::json& root) const;

 private:
  explicit JsonPath(std::shared_ptr<const jsonpath::Query> query) : query_(std::move(query)) {}
  std::shared_ptr<const jsonpath::Query> query_;
};

}  // namespace kavo::util
