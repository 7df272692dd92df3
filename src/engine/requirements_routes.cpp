// GET and POST /workflow/requirements: the parameter list of a workflow as the console edits it.
#include <cmath>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "engine/requirements.hpp"
#include "engine/routes.hpp"

namespace pemrox::engine {
namespace {

using http::validation_item;

// Takes the path by value, so the caller's loc stays as it was and can serve the next field.
// at(at(root, "requirements"), 2) yields ["body", "requirements", 2].
Json at(Json loc, Json part) {
  loc.push_back(std::move(part));
  return loc;
}

// Checks of one body, gathering every error as the validation answer lists them.
class Checker {
 public:
  // Filled by the checks below, which go on after a failure. While it is not empty, the values
  // they returned may be null placeholders and must not be stored.
  Json errors = Json::array();

  void add(std::string type, Json loc, std::string msg, const Json& input, Json ctx = nullptr) {
    Json item = validation_item(std::move(type), std::move(loc), std::move(msg), input);
    // A null ctx leaves the key out of the item altogether instead of sending "ctx": null.
    if (!ctx.is_null()) item["ctx"] = std::move(ctx);
    errors.push_back(std::move(item));
  }

  // A required text field.
  Json text(const Json& object, const char* name, const Json& loc) {
    // An absent key and a key holding null are different errors: the first is "missing" and shows
    // the whole object as input, the second is "string_type" and shows the null.
    auto it = object.find(name);
    if (it == object.end()) {
      add("missing", at(loc, name), "Field required", object);
      return nullptr;
    }
    if (!it->is_string()) {
      add("string_type", at(loc, name), "Input should be a valid string", *it);
      return nullptr;
    }
    return *it;
  }

  // A value of text, integer, boolean, array or null. A whole-numbered float is the integer, when
  // it has a 64-bit form (1e300 has none).
  Json value(const Json& v, const Json& loc) {
    // Arrays are taken whole; their elements are not checked.
    if (v.is_null() || v.is_string() || v.is_boolean() || v.is_number_integer() || v.is_array())
      return v;
    // 3.0 is stored as 3, while 2.5 and 1e300 give no integer here and fall through to the errors
    // below.
    if (auto n = core::json_whole_number(v)) return *n;
    // Nothing matched, so each accepted form reports its own error, told apart by the last part of
    // the path: str, int, bool and list[any]. One bad value therefore adds four items. Only floats
    // and objects get this far.
    add("string_type", at(loc, "str"), "Input should be a valid string", v);
    if (v.is_number_float()) {
      // A float that equals its truncation has no fraction, so it can only have failed for its
      // size (1e300); 2.5 differs from its truncation, 2, and is reported as fractional.
      if (v.get<double>() == std::trunc(v.get<double>()))
        add("int_parsing_size", at(loc, "int"),
            "Unable to parse input as an integer, exceeded maximum size", v);
      else
        add("int_from_float", at(loc, "int"),
            "Input should be a valid integer, got a number with a fractional part", v);
      add("bool_parsing", at(loc, "bool"),
          "Input should be a valid boolean, unable to interpret input", v);
    } else {
      add("int_type", at(loc, "int"), "Input should be a valid integer", v);
      add("bool_type", at(loc, "bool"), "Input should be a valid boolean", v);
    }
    add("list_type", at(loc, "list[any]"), "Input should be a valid list", v);
    return nullptr;
  }

  // A boolean, also from 0/1 and the usual texts ("true", "no", "on", ...).
  Json boolean(const Json& v, const Json& loc) {
    if (v.is_boolean()) return v;
    // Compared as a double, so 1 and 1.0 both give true. Another number, such as 2, leaves this
    // branch without a return and ends at bool_parsing.
    if (v.is_number()) {
      const double d = v.get<double>();
      if (d == 0 || d == 1) return d == 1;
    } else if (v.is_string()) {
      // Only case is evened out: "ON" matches "on", but " on" with a blank does not match.
      const std::string t = core::to_lower_ascii(v.get<std::string>());
      for (const char* yes : {"1", "on", "t", "true", "y", "yes"})
        if (t == yes) return true;
      for (const char* no : {"0", "off", "f", "false", "n", "no"})
        if (t == no) return false;
    } else {
      // Null, arrays and objects have the wrong type, as opposed to a number or text that cannot
      // be read as a boolean.
      add("bool_type", loc, "Input should be a valid boolean", v);
      return nullptr;
    }
    add("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", v);
    return nullptr;
  }

  // One RequirementItem, with its six fields in stored order.
  Json item(const Json& v, const Json& loc) {
    // A null stands in for the bad item, so the caller's loop goes on and later items still get
    // their errors reported.
    if (!v.is_object()) {
      add("model_type", loc, "Input should be a valid dictionary or instance of RequirementItem", v,
          Json{{"class_name", "RequirementItem"}});
      return nullptr;
    }
    // Built anew from the known fields, so other keys the client sent are dropped rather than
    // stored.
    Json out = Json::object();
    out["key"] = text(v, "key", loc);
    out["type"] = text(v, "type", loc);
    out["description"] = text(v, "description", loc);
    // The key must be present, but null is accepted as its content: {"value": null} passes, while
    // leaving "value" out is an error.
    if (auto it = v.find("value"); it == v.end())
      add("missing", at(loc, "value"), "Field required", v);
    else
      out["value"] = value(*it, at(loc, "value"));
    auto optional = v.find("optional");
    // Absent means false. An explicit null is not treated as absent: it goes to boolean() and is
    // reported as bool_type.
    out["optional"] = optional == v.end() ? Json(false) : boolean(*optional, at(loc, "optional"));
    auto fallback = v.find("default");
    // Here an absent key and an explicit null come out the same, as null.
    out["default"] = fallback == v.end() ? Json() : value(*fallback, at(loc, "default"));
    return out;
  }
};

http::Response get_workflow_requirements_handler(http::Request& req) {
  const std::string workflow_id = req.query("workflow_id");
  const bool force = req.query_bool("force", false);
  return get_workflow_requirements(workflow_id, force);
}

// Checks the whole body first, then overwrites the stored list in one statement. The items sent
// replace the old ones without merging, so an empty array clears the list.
http::Response save_requirements(http::Request& req) {
  const Json body = req.json_object();
  const Json root = Json::array({"body"});
  Checker check;
  // May be null after an error; the get<std::string>() further down relies on the throw in
  // between.
  const Json workflow_id = check.text(body, "workflow_id", root);
  Json items = Json::array();
  if (auto list = body.find("requirements"); list == body.end()) {
    check.add("missing", at(root, "requirements"), "Field required", body);
  } else if (!list->is_array()) {
    check.add("list_type", at(root, "requirements"), "Input should be a valid list", *list);
  } else {
    // The index becomes part of the path, so an error in the third item's key is located at
    // ["body", "requirements", 2, "key"].
    for (std::size_t i = 0; i < list->size(); ++i)
      items.push_back(check.item((*list)[i], at(at(root, "requirements"), i)));
  }
  // Thrown before the connection is opened, so a body with a single bad item changes nothing in
  // the database.
  if (!check.errors.empty()) throw http::ValidationError(check.errors);

  db::Connection c;
  const int changed = c.run("UPDATE workflow SET params = ? WHERE workflow_id = ?",
                            requirements_stored_form(items), workflow_id.get<std::string>());
  // An id that matches no row is answered as an ordinary reply with status false, whereas the GET
  // route throws a 404 for an unknown workflow.
  if (changed == 0) return Json{{"status", false}, {"message", "Workflow not found"}};
  return Json{{"status", true}, {"message", "Requirements saved successfully"}};
}

}  // namespace

void add_requirements_routes(http::Routes& routes) {
  namespace doc = http::doc;
  // Shared by the GET answer and the POST body. The required list must agree with Checker::item,
  // which fills in "optional" and "default" itself when they are absent.
  const Json item = doc::object({{"key", doc::string()},
                                 {"type", doc::string()},
                                 {"description", doc::string()},
                                 {"value", doc::any()},
                                 {"optional", doc::boolean()},
                                 {"default", doc::any()}},
                                {"key", "type", "description", "value"});
  routes
      .get("/requirements", get_workflow_requirements_handler,
           {.summary = "A workflow's requirements",
            .description = "The values its steps require (with those still missing) and the "
                           "pip packages of its scripts, installed or not; force re-reads every "
                           "script's declaration instead of the kept one.",
            .params = {doc::query_str("workflow_id", "the workflow's id").example_value("wf-1"),
                       doc::query_bool("force", false, "re-read the declarations")},
            .answer = doc::status_answer(
                {{"workflow_id", doc::string()},
                 {"requirements", doc::array(item, "the workflow's items, completed")},
                 {"missing", doc::array(doc::string(), "keys without a value")},
                 {"count", doc::integer()},
                 {"packages", doc::array(doc::object({{"script", doc::string()},
                                                      {"packages", doc::array(doc::any())},
                                                      {"installed", doc::any()},
                                                      {"missing", doc::any()}}))}})})
      .post("/requirements", save_requirements,
            {.summary = "Save a workflow's requirement values",
             .description = "Replaces the workflow's requirement items; each needs a key and a "
                            "value (422 names the item and field otherwise).",
             .body = doc::json_body(
                 doc::object({{"workflow_id", doc::string()}, {"requirements", doc::array(item)}},
                             {"workflow_id", "requirements"}),
                 Json{{"workflow_id", "wf-1"},
                      {"requirements", Json::array({{{"key", "name"},
                                                     {"type", "text"},
                                                     {"description", "who to greet"},
                                                     {"value", "x"}}})}}),
             .answer = doc::message_answer()});
}

}  // namespace pemrox::engine
