/*
 * Turns one stored workflow row into a WorkflowModel. model_workflow copies three text columns out
 * of the database and hands each to its own parser; the parsers share no state and do not touch
 * the database. They differ in strictness: unreadable params throw, while unreadable scripts are
 * read as a comma list and unreadable approval points give an empty array.
 */
#include "engine/workflow.hpp"

#include <stdexcept>

#include "core/text.hpp"
#include "db/db.hpp"
#include "http/request.hpp"

namespace pemrox::engine {
namespace {

bool blank(const std::optional<std::string>& column) {
  return !column || core::trim(*column).empty();
}

}  // namespace

std::vector<std::string> parse_scripts(const std::optional<std::string>& column) {
  std::vector<std::string> commands;
  if (!column || column->empty()) return commands;
  const std::string trimmed = core::trim(*column);
  if (!trimmed.empty() && trimmed.front() == '[') {
    // A text that starts with "[" but does not parse falls through to the comma form: "[a, b"
    // gives "[a" and "b". An array that parses is final even when it yields no names.
    if (auto list = core::try_parse_json(trimmed); list && list->is_array()) {
      for (const Json& item : *list) {
        if (item.is_string()) {
          commands.push_back(item.get<std::string>());
        } else if (item.is_object()) {
          auto command = item.find("command");
          if (command != item.end() && command->is_string())
            commands.push_back(command->get<std::string>());
        }
      }
      return commands;
    }
  }
  for (const std::string& part : core::split(*column, ',')) {
    std::string name = core::trim(part);
    if (!name.empty()) commands.push_back(std::move(name));
  }
  return commands;
}

Json parse_params(const std::optional<std::string>& column) {
  Json params = Json::object();
  if (blank(column)) return params;
  Json items;
  try {
    items = core::parse_json(*column);
  } catch (const std::exception& e) {
    // Rethrown so that bad JSON and a bad shape reach the caller as the same exception type.
    throw std::invalid_argument(std::string("params is not valid JSON: ") + e.what());
  }
  if (!items.is_array()) throw std::invalid_argument("params is not a JSON array");
  for (const Json& item : items) {
    // For an item that is not an object, key is only a placeholder; the is_object test below comes
    // first, so it is not dereferenced.
    auto key = item.is_object() ? item.find("key") : item.end();
    if (!item.is_object() || key == item.end() || !key->is_string())
      throw std::invalid_argument("params item without a text key: " + item.dump());
    params[key->get<std::string>()] = item.value("value", Json());
  }
  return params;
}

Json parse_approval_points(const std::optional<std::string>& column) {
  Json points = Json::array();
  if (blank(column)) return points;
  auto list = core::try_parse_json(*column);
  if (!list || !list->is_array()) return points;
  for (const Json& item : *list) {
    if (!item.is_object()) continue;
    // The whole object is copied, so other members pass through. Only absence triggers a default:
    // a title that is null stays null.
    Json point = item;
    if (!point.contains("title")) point["title"] = "승인 필요";
    if (!point.contains("description")) point["description"] = "";
    points.push_back(std::move(point));
  }
  return points;
}

WorkflowModel model_workflow(const std::string& workflow_id) {
  // Declared outside the block so that the texts outlive the statement and connection, which are
  // released before parsing starts.
  std::optional<std::string> scripts, params, approval_points;
  {
    db::Connection c;
    auto st = c.query("SELECT scripts, params, approval_points FROM workflow WHERE workflow_id = ?",
                      workflow_id);
    if (!st.step()) throw http::HttpError(404, "Workflow not found");
    scripts = st.text_opt(0);
    params = st.text_opt(1);
    approval_points = st.text_opt(2);
  }
  WorkflowModel model;
  model.scripts = parse_scripts(scripts);
  model.params = parse_params(params);
  model.approval_points = parse_approval_points(approval_points);
  return model;
}

}  // namespace pemrox::engine
