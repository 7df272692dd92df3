#pragma once
// Reading a workflow row: its steps (`scripts`), parameters (`params`) and approval points
// (`approval_points`).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pyjson.hpp"

namespace pemrox::engine {

struct WorkflowModel {
  std::vector<std::string> scripts;      // command names in run order
  Json params = Json::object();          // parameter key -> value (the run parameters)
  Json approval_points = Json::array();  // approval point objects
};

// model_workflow: reads the row. Throws http::HttpError(404, "Workflow not found") when there is
// none, and std::invalid_argument when `params` cannot be read.
WorkflowModel model_workflow(const std::string& workflow_id);

// `scripts`: the JSON form (trimmed text starting with "[": string elements, and the `command`
// of object elements; other elements are skipped) or, when that is not valid JSON or the text
// does not start with "[", the comma form (names trimmed, empty ones dropped). Null or empty: no
// steps.
std::vector<std::string> parse_scripts(const std::optional<std::string>& column);

// `params`: a JSON array of items, each an object with a text `key` and any `value` (absent:
// null). A later item of the same key wins, at the key's first position. Null or blank: no
// parameters. Throws std::invalid_argument for invalid JSON, a value that is not an array, or
// an item that is not an object with a text `key`.
Json parse_params(const std::optional<std::string>& column);

// `approval_points`: a JSON array of objects; `title` defaults to "승인 필요" and `description`
// to the empty text where absent. Elements that are not objects are skipped. Null, blank,
// invalid JSON or a value that is not an array: no approval points.
Json parse_approval_points(const std::optional<std::string>& column);

}  // namespace pemrox::engine
