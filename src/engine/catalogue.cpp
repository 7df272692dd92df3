// GET /workflow, /workflow/detail and /workflow/delete: the console's view of the local workflow
// catalogue. A workflow is scheduled when the schedule its `schedule_id` names exists and is
// active (is_active 1), manual when that schedule is inactive (0) or missing.
#include "engine/catalogue.hpp"

#include "core/text.hpp"
#include "db/db.hpp"
#include "engine/routes.hpp"
#include "engine/workflow.hpp"

namespace pemrox::engine {
namespace {

// Empty until on_schedule_deleted fills it, so delete_workflow tests it before the call. It has no
// lock of its own, which is why it must be set before requests run.
ScheduleDeleted schedule_deleted;

// filter_condition compares these with the query value exactly, so a changed word must also change
// in the route documentation of is_active below.
constexpr const char* kFilterAll = "전체";
constexpr const char* kFilterScheduled = "예약";
constexpr const char* kFilterManual = "수동";

// Both conditions read the alias s of a LEFT JOIN on schedule. A workflow without a schedule row
// has null in every s column and so counts as manual. A row whose is_active is neither 0 nor 1
// matches neither condition and shows up only in the total.
constexpr const char* kScheduled = "s.schedule_id IS NOT NULL AND s.is_active = 1";
// The OR has no parentheses of its own: it works because it is the whole condition wherever it is
// inserted. Joining it to another term with AND would need them.
constexpr const char* kManual = "s.schedule_id IS NULL OR s.is_active = 0";

// Gives the column as text whatever type the row holds: null becomes nothing, a string stays as it
// is, and another value takes its JSON form, so the number 5 becomes "5".
std::optional<std::string> text_column(const Json& row, const char* name) {
  const Json& v = row[name];
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The left join gives null for a workflow without a schedule, which counts as false here, so that
// schedule_active is a plain boolean in each item.
bool nonzero(const Json& v) {
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return false;
}

// The WHERE clause of one filter value; nothing matches an unknown value.
std::string filter_condition(const std::string& is_active) {
  // The result is pasted into the SQL text, so it must come from the constants here and never from
  // the query value itself. "1" keeps every row and "0" keeps none.
  if (is_active == kFilterAll) return "1";
  if (is_active == kFilterScheduled) return kScheduled;
  if (is_active == kFilterManual) return kManual;
  return "0";
}

}  // namespace

// Answers with two queries: the counts cover the whole catalogue whatever the filter is, while the
// list holds one filtered page.
http::Response get_workflow(http::Request& req) {
  const std::string is_active = req.query("is_active", kFilterAll);
  const std::int64_t limit = req.query_int("limit", 20);
  const std::int64_t offset = req.query_int("offset", 0);

  db::Connection c;
  const std::string counts_sql = std::string("SELECT COUNT(*) FILTER (WHERE ") + kScheduled +
                                 ") AS scheduled, COUNT(*) FILTER (WHERE " + kManual +
                                 ") AS manual, COUNT(*) AS total FROM workflow w "
                                 "LEFT JOIN schedule s ON s.schedule_id = w.schedule_id";
  // An aggregate without GROUP BY yields exactly one row even for an empty table, so the result
  // can be dereferenced without a test.
  const Json counts = *c.one(counts_sql);

  // Workflows that never ran have no last_runtime and come last. The rowid breaks ties, so that
  // equal times keep one order from page to page. Limit and offset are bound as parameters, unlike
  // the filter text.
  const std::string list_sql =
      "SELECT w.workflow_id, w.type, w.name, w.schedule_id, s.is_active, w.last_runtime "
      "FROM workflow w LEFT JOIN schedule s ON s.schedule_id = w.schedule_id WHERE " +
      filter_condition(is_active) +
      " ORDER BY w.last_runtime DESC NULLS LAST, w.rowid LIMIT ? OFFSET ?";
  Json data = Json::array();
  for (const Json& row : c.all(list_sql, limit, offset)) {
    Json item = Json::object();
    item["workflow_id"] = row["workflow_id"];
    item["type"] = row["type"];
    item["name"] = row["name"];
    item["schedule_id"] = row["schedule_id"];
    item["schedule_active"] = nonzero(row["is_active"]);
    item["last_runtime"] = row["last_runtime"];
    data.push_back(std::move(item));
  }
  // Taken before data is moved into the answer. It is the size of this page, while total_count is
  // the size of the catalogue.
  const std::size_t count = data.size();
  Json answer = Json::object();
  answer["status"] = true;
  answer["data"] = std::move(data);
  answer["scheduled_count"] = counts["scheduled"];
  answer["manual_count"] = counts["manual"];
  answer["total_count"] = counts["total"];
  answer["count"] = count;
  return answer;
}

namespace {

// `tag`: split at commas, each part trimmed, empty parts kept; [] for an empty column.
Json split_tags(const std::optional<std::string>& column) {
  Json tags = Json::array();
  // A missing column ends here, before the split. Text such as "a, b,,c" goes on and gives "a",
  // "b", "" and "c".
  if (!column || column->empty()) return tags;
  for (const std::string& part : core::split(*column, ',')) tags.push_back(core::trim(part));
  return tags;
}

// `params` as stored: the array of parameter items; [] for an empty column. Text that is not
// JSON is thrown (an internal error for the caller).
Json stored_params(const std::optional<std::string>& column) {
  if (!column || column->empty()) return Json::array();
  return core::parse_json(*column);
}

}  // namespace

http::Response get_workflow_detail(http::Request& req) {
  const std::string workflow_id = req.query("workflow_id");
  db::Connection c;
  const auto row = c.one(
      "SELECT workflow_id, type, name, scripts, params, schedule_id, last_runtime, \"desc\", tag, "
      "avg_runtime, success_rate, total_runs FROM workflow WHERE workflow_id = ?",
      workflow_id);
  // Must stay ahead of the dereference below, since an unknown id gives no row.
  if (!row) throw http::HttpError(404, "Workflow not found");
  const Json& r = *row;
  Json commands = Json::array();
  for (const std::string& command : parse_scripts(text_column(r, "scripts")))
    commands.push_back(command);

  Json detail = Json::object();
  detail["workflow_id"] = r["workflow_id"];
  detail["type"] = r["type"];
  detail["name"] = r["name"];
  detail["scripts"] = std::move(commands);
  // stored_params throws on text that is not JSON, so one bad params column fails the whole detail
  // answer instead of showing an empty list.
  detail["params"] = stored_params(text_column(r, "params"));
  detail["schedule_id"] = r["schedule_id"];
  detail["last_runtime"] = r["last_runtime"];
  detail["desc"] = r["desc"];
  detail["tag"] = split_tags(text_column(r, "tag"));
  detail["avg_runtime"] = r["avg_runtime"];
  detail["success_rate"] = r["success_rate"];
  detail["total_runs"] = r["total_runs"];
  return Json{{"status", true}, {"data", std::move(detail)}};
}

namespace {

// Removes the schedule, the workflow and its log rows in one transaction, so that a failure on the
// way does not leave part of them deleted, and tells the observer afterwards.
http::Response delete_workflow(http::Request& req) {
  const std::string workflow_id = req.query("workflow_id");
  db::Connection c;
  db::Transaction tx(c);
  // Read before the deletes, because the link to the schedule is lost once the workflow row is
  // gone.
  const auto row = c.one("SELECT schedule_id FROM workflow WHERE workflow_id = ?", workflow_id);
  // The workflow's calendar rule goes with it.
  Json schedule_id;
  // When there is no workflow or no schedule, schedule_id stays null, and the integer test after
  // the commit then skips the observer.
  if (row && !(*row)["schedule_id"].is_null()) {
    schedule_id = (*row)["schedule_id"];
    c.run("DELETE FROM schedule WHERE schedule_id = ?", schedule_id);
  }
  // These run even when no workflow was found: a delete that matches no row is no error, so an
  // unknown id still gets status true.
  c.run("DELETE FROM workflow WHERE workflow_id = ?", workflow_id);
  c.run("DELETE FROM log WHERE workflow_id = ?", workflow_id);
  tx.commit();
  // Called after the commit, so that the observer does not hear of a deletion that was rolled
  // back. If it throws, the rows are gone all the same.
  if (schedule_deleted && schedule_id.is_number_integer())
    schedule_deleted(schedule_id.get<std::int64_t>());
  return Json{{"status", true}, {"message", "Workflow deleted successfully"}};
}

}  // namespace

// A later call replaces the earlier observer, as there is room for one.
void on_schedule_deleted(ScheduleDeleted observer) { schedule_deleted = std::move(observer); }

// Binds the three handlers to their paths and describes their answers. The descriptions are
// written by hand, so a field added to a handler must be added here as well.
void add_catalogue_routes(http::Routes& routes) {
  namespace doc = http::doc;
  // Shared by the detail and delete routes, which read the same query parameter.
  const http::Param workflow_id =
      doc::query_str("workflow_id", "the workflow's id").example_value("wf-1");
  // Mirrors the item built in get_workflow. The schedule and last run are nullable because a
  // workflow may have neither.
  const Json item = doc::row({{"workflow_id", doc::string()},
                              {"type", doc::string()},
                              {"name", doc::string()},
                              {"schedule_id", doc::nullable(doc::integer())},
                              {"schedule_active", doc::boolean()},
                              {"last_runtime", doc::nullable(doc::string())}});
  // Mirrors the object built in get_workflow_detail, where scripts and tag are arrays made from
  // text columns.
  const Json detail =
      doc::row({{"workflow_id", doc::string()},
                {"type", doc::string()},
                {"name", doc::string()},
                {"scripts", doc::array(doc::string(), "the commands of its steps, in order")},
                {"params", doc::array(doc::object({{"key", doc::string()}, {"value", doc::any()}}),
                                      "its requirement items, as stored")},
                {"schedule_id", doc::nullable(doc::integer())},
                {"last_runtime", doc::nullable(doc::string())},
                {"desc", doc::nullable(doc::string())},
                {"tag", doc::array(doc::string())},
                {"avg_runtime", doc::nullable(doc::number())},
                {"success_rate", doc::nullable(doc::number())},
                {"total_runs", doc::nullable(doc::integer())}});
  routes
      .get("", get_workflow,
           {.summary = "List workflows",
            .description = "One page of the catalogue, most recently run first, with the counts "
                           "of scheduled and manual workflows.",
            .params = {doc::query_str("is_active", "전체",
                                      "전체 (all), 예약 (with an active schedule) or 수동 "
                                      "(manual)"),
                       doc::query_int("limit", 20, "rows per page"),
                       doc::query_int("offset", 0, "rows skipped")},
            .answer = doc::status_answer(
                {{"data", doc::array(item)},
                 {"scheduled_count", doc::integer()},
                 {"manual_count", doc::integer()},
                 {"total_count", doc::integer()},
                 {"count", doc::integer()}},
                {"data", "scheduled_count", "manual_count", "total_count", "count"})})
      .get("/detail", get_workflow_detail,
           {.summary = "A workflow's detail",
            .description = "The workflow's steps, requirement items, schedule and statistics.",
            .params = {workflow_id},
            .answer = doc::status_answer({{"data", detail}}, {"data"}),
            .answers = {{404, "No workflow by the id: detail \"Workflow not found\"."}}})
      .get("/delete", delete_workflow,
           {.summary = "Delete a workflow",
            .description = "Deletes the workflow with its schedule and its log rows; status "
                           "true also when there was none by the id.",
            .params = {workflow_id},
            .answer = doc::message_answer()});
}

}  // namespace pemrox::engine
