/*
 * Answers the requests that list, create, change and delete reminder rules, and pages through the
 * reminders made from them. add_routes binds each handler to its method and path, together with
 * the schemas that document it. Every handler opens its own connection, so no state passes between
 * requests. A refusal decided here is an ordinary JSON answer with status false and a message, not
 * an exception.
 */
#include "reminder/routes.hpp"

#include "core/clock.hpp"
#include "core/pyvalue.hpp"
#include "db/db.hpp"

namespace pemrox::reminder {
namespace {

const char* kNotFound = "리마인더 규칙을 찾을 수 없습니다.";

Json refusal(const char* message) { return Json{{"status", false}, {"message", message}}; }

// A value that is not a string is refused before get<std::string>(), which would throw on it, so a
// trigger_on of 5 or null ends as a plain refusal.
bool one_of(const Json& v, std::initializer_list<const char*> values) {
  if (!v.is_string()) return false;
  for (const char* x : values)
    if (v.get<std::string>() == x) return true;
  return false;
}

http::Response get_reminder(http::Request&) {
  db::Connection c;
  return Json{{"status", true},
              {"data", c.all("SELECT * FROM reminder_rule ORDER BY created_at DESC")}};
}

http::Response create_reminder(http::Request& req) {
  const Json body = req.json_object();
  const Json name = body.value("name", Json());
  // The default stands in only for a missing key: an explicit null stays null and then fails the
  // one_of check below.
  const Json trigger_on = body.value("trigger_on", Json("both"));
  const Json app = body.value("app", Json());
  const Json delay = body.value("delay_minutes", Json(60));
  const Json tmpl = body.value("message_template", Json(""));
  // Null, "", 0 and false all count as missing. This runs before the list checks, so an empty app
  // gets the missing-field message rather than the one naming gmail and slack.
  if (!core::python_truthy(name) || !core::python_truthy(app))
    return refusal("필수 항목이 누락되었습니다.");
  if (!one_of(trigger_on, {"success", "error", "both"}))
    return refusal("trigger_on은 success, error, both 중 하나여야 합니다.");
  if (!one_of(app, {"gmail", "slack"})) return refusal("app은 gmail 또는 slack이어야 합니다.");
  db::Connection c;
  c.run(
      "INSERT INTO reminder_rule (name, trigger_on, app, delay_minutes, message_template) "
      "VALUES (?, ?, ?, ?, ?)",
      name, trigger_on, app, delay, tmpl);
  return Json{{"status", true},
              {"rule_id", c.last_insert_id()},
              {"message", "리마인더 규칙이 생성되었습니다."}};
}

// Changes only the columns whose keys are in the body. The lookup comes first, so an unknown rule
// is reported as not found even when the body holds nothing to change.
http::Response update_reminder(http::Request& req) {
  const std::int64_t rule_id = req.path_int("rule_id");
  const Json body = req.json_object();
  db::Connection c;
  if (!c.one("SELECT rule_id FROM reminder_rule WHERE rule_id = ?", rule_id))
    return refusal(kNotFound);
  // Column names come from the fixed list below, not from the request, and the values go in as
  // bound parameters. A body of {"name": "a", "is_active": false} gives "SET name = ?, is_active =
  // ?, updated_at = ? WHERE rule_id = ?" with the values "a" and 0.
  std::string sql = "UPDATE reminder_rule SET ";
  std::vector<Json> values;
  for (const char* column :
       {"name", "is_active", "trigger_on", "app", "delay_minutes", "message_template"}) {
    auto it = body.find(column);
    // Absence is what skips a column; a key sent as null is still a change.
    if (it == body.end()) continue;
    sql += std::string(column) + " = ?, ";
    values.push_back(
        std::string_view(column) == "is_active" ? Json(core::python_truthy(*it) ? 1 : 0) : *it);
  }
  // Has to come before updated_at is appended, or a body without a known key would still touch the
  // row's time.
  if (values.empty()) return refusal("업데이트할 항목이 없습니다.");
  sql += "updated_at = ? WHERE rule_id = ?";
  db::Statement st = c.prepare(sql);
  int i = 0;
  // Positions count from 1 and must follow the order of the question marks: with two changed
  // columns they take 1 and 2, updated_at takes 3 and rule_id 4.
  for (const Json& v : values) st.bind(++i, v);
  st.bind(++i, core::local_now_text());
  st.bind(++i, rule_id);
  // Stepping is what executes the UPDATE; it yields no rows, so the loop body is empty.
  while (st.step()) {
  }
  return Json{{"status", true}, {"message", "리마인더 규칙이 수정되었습니다."}};
}

// The rule and its pending reminders go together; sent and failed ones stay as history.
http::Response delete_reminder(http::Request& req) {
  const std::int64_t rule_id = req.path_int("rule_id");
  db::Connection c;
  // Both deletes share one transaction, and commit() is reached only when the rule row was really
  // there.
  db::Transaction tx(c);
  c.run("DELETE FROM reminder WHERE rule_id = ? AND status = 'pending'", rule_id);
  if (c.run("DELETE FROM reminder_rule WHERE rule_id = ?", rule_id) == 0) return refusal(kNotFound);
  tx.commit();
  return Json{{"status", true}, {"message", "리마인더 규칙이 삭제되었습니다."}};
}

http::Response get_reminder_history(http::Request& req) {
  const std::int64_t limit = req.query_int("limit", 20);
  const std::int64_t offset = req.query_int("offset", 0);
  db::Connection c;
  // The left joins keep reminders whose rule or workflow has been deleted, with null for the name.
  // reminder_id breaks ties between rows of the same created_at, so their order does not vary from
  // page to page.
  Json rows = c.all(
      "SELECT r.*, rr.name AS rule_name, w.name AS workflow_name FROM reminder r "
      "LEFT JOIN reminder_rule rr ON r.rule_id = rr.rule_id "
      "LEFT JOIN workflow w ON r.workflow_id = w.workflow_id "
      "ORDER BY r.created_at DESC, r.reminder_id DESC LIMIT ? OFFSET ?",
      limit, offset);
  // Taken before rows is moved into the answer. It is the size of this page, not of the whole
  // history: with 45 reminders, limit 20 and offset 40 it is 5.
  const std::size_t count = rows.size();
  return Json{{"status", true}, {"data", std::move(rows)}, {"count", count}};
}

}  // namespace

void add_routes(http::Routes routes) {
  namespace doc = http::doc;
  const http::Param rule_id = doc::path_int("rule_id", "the rule's id");
  const Json rule_fields =
      doc::object({{"name", doc::string()},
                   {"trigger_on", doc::string("success, error or both (default both)")},
                   {"app", doc::string("gmail or slack")},
                   {"delay_minutes", doc::integer("default 60")},
                   {"message_template", doc::string("default empty")},
                   {"is_active", doc::any("true or false (update only)")}});
  // A copy, because the update body uses rule_fields too and must not demand a name and an app for
  // every change.
  Json create_fields = rule_fields;
  create_fields["required"] = Json::array({"name", "app"});
  // "/{rule_id}" is bound for PUT and DELETE only, so GET "/history" cannot be taken for a rule's
  // id.
  routes
      .get("", get_reminder,
           {.summary = "List reminder rules",
            .description = "Every reminder rule, newest first.",
            .answer = doc::status_answer(
                {{"data", doc::array(doc::row(
                              {{"rule_id", doc::integer()},
                               {"name", doc::string()},
                               {"is_active", doc::nullable(doc::integer("1 or 0"))},
                               {"trigger_on", doc::string("success, error or both")},
                               {"app", doc::string("gmail or slack")},
                               {"delay_minutes", doc::number("as the rule was given")},
                               {"message_template", doc::nullable(doc::string())},
                               {"created_at", doc::nullable(doc::string("Korean time"))},
                               {"updated_at", doc::nullable(doc::string("Korean time"))}}))}},
                {"data"})})
      .post("", create_reminder,
            {.summary = "Create a reminder rule",
             .description = "Adds a rule that mails a reminder some minutes after a run of the "
                            "given outcome; refused with a message for a missing name or app "
                            "or an unknown trigger or app.",
             .body = doc::json_body(create_fields, Json{{"name", "after each run"},
                                                        {"trigger_on", "both"},
                                                        {"app", "gmail"},
                                                        {"delay_minutes", 60}}),
             .answer = doc::message_answer({{"rule_id", doc::integer()}})})
      .get("/history", get_reminder_history,
           {.summary = "List reminders",
            .description = "One page of the reminders queued, sent and failed, newest first, "
                           "with their rule's and workflow's names.",
            .params = {doc::query_int("limit", 20, "rows per page"),
                       doc::query_int("offset", 0, "rows skipped")},
            .answer = doc::status_answer(
                {{"data",
                  doc::array(doc::row(
                      {{"reminder_id", doc::integer()},
                       {"rule_id", doc::integer()},
                       {"workflow_id", doc::string()},
                       {"log_id", doc::nullable(doc::integer())},
                       {"app", doc::string()},
                       {"message", doc::string()},
                       {"scheduled_at", doc::string("Korean time")},
                       {"sent_at", doc::nullable(doc::string())},
                       {"status", doc::nullable(doc::string("pending, sent or failed"))},
                       {"error_message", doc::nullable(doc::string())},
                       {"created_at", doc::nullable(doc::string())},
                       {"rule_name", doc::nullable(doc::string("null once the rule is gone"))},
                       {"workflow_name",
                        doc::nullable(doc::string("null once the workflow is gone"))}}))},
                 {"count", doc::integer()}},
                {"data", "count"})})
      .put("/{rule_id}", update_reminder,
           {.summary = "Update a reminder rule",
            .description = "Changes the given fields of the rule; refused with a message when "
                           "there is no rule by the id or nothing to change.",
            .params = {rule_id},
            .body = doc::json_body(rule_fields, Json{{"is_active", false}}),
            .answer = doc::message_answer()})
      .del("/{rule_id}", delete_reminder,
           {.summary = "Delete a reminder rule",
            .description = "Deletes the rule and its pending reminders; sent and failed ones "
                           "stay as history.",
            .params = {rule_id},
            .answer = doc::message_answer()});
}

}  // namespace pemrox::reminder
