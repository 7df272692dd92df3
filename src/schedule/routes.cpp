/*
 * Answers the requests that list the active schedules and that read or save the schedule of one
 * workflow. Saving writes the schedule row and the workflow's link to it in one transaction, then
 * brings the job scheduler in line with the committed row. Listing combines both sides: the rows
 * come from the database and each next fire time from the scheduler. readable_frequency() puts a
 * row's rule into Korean words for the list.
 */
#include "schedule/routes.hpp"

#include <array>
#include <optional>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/numbers.hpp"
#include "core/pyvalue.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "schedule/scheduler.hpp"
#include "schedule/trigger.hpp"

namespace pemrox::schedule {
namespace {

// Index 0 is Monday, matching the 0 to 6 that readable_frequency() accepts from parse_weekdays().
constexpr std::array<const char*, 7> kDayNames = {"월", "화", "수", "목", "금", "토", "일"};

// A value as a Python f-string shows it (None for null).
std::string shown(const Json& row, const char* name) {
  return core::python_str(row.contains(name) ? row[name] : Json());
}

// Gives an absent key and an explicit null the same meaning for the code that reads a request.
Json field(const Json& body, const char* name) { return body.contains(name) ? body[name] : Json(); }

// A request's value, or null when it counts as false.
Json or_null(const Json& v) { return core::python_truthy(v) ? v : Json(); }

// The schedule_id of a request that names one: a whole number of 64 bits, or a text holding one.
std::optional<std::int64_t> requested_schedule_id(const Json& body) {
  const Json v = field(body, "schedule_id");
  // Null, 0 and "" name no schedule and so lead to an insert; 12 and " 12 " both name schedule 12,
  // and "abc" ends in the validation error.
  if (!core::python_truthy(v)) return std::nullopt;
  if (auto n = core::json_integer(v)) return *n;
  if (v.is_string())
    if (auto n = http::parse_int(core::trim(v.get<std::string>()))) return *n;
  throw http::ValidationError(Json::array({http::validation_item(
      "int_parsing", Json::array({"body", "schedule_id"}), "Input should be a valid integer", v)}));
}

// When the row's job fires next, as Korean time text: null when the row has no job (inactive, or
// its rule could not be built) or its rule has no time left.
Json next_run_time(const Json& row) {
  const auto id = core::json_integer(row.value("schedule_id", Json()));
  if (!id) return Json();
  const auto next = scheduler().next_fire_time(job_id(*id));
  return next ? Json(core::format_kst(*next)) : Json();
}

http::Response get_schedule(http::Request&) {
  Json rows;
  {
    // The inner block closes the connection before the scheduler is asked, so it is not held
    // during the work on each row.
    db::Connection c;
    rows = c.all(
        "SELECT s.*, w.name AS name FROM schedule s "
        "LEFT JOIN workflow w ON w.workflow_id = s.workflow_id "
        "WHERE s.is_active = 1 ORDER BY s.schedule_id");
  }
  for (Json& row : rows) {
    row["readable_frequency"] = readable_frequency(row);
    row["next_run_time"] = next_run_time(row);
  }
  return Json{{"status", true}, {"schedules", std::move(rows)}};
}

http::Response get_workflow_schedule(http::Request& req) {
  const std::string workflow_id = req.query("workflow_id");
  std::optional<Json> row;
  {
    db::Connection c;
    // Should a workflow have several rows, the order makes the one with the lowest schedule_id the
    // answer each time.
    row = c.one("SELECT * FROM schedule WHERE workflow_id = ? ORDER BY schedule_id LIMIT 1",
                workflow_id);
  }
  if (!row) return Json{{"status", false}, {"message", "Schedule not found"}};
  // A reference into the row, so the decoded value replaces the text in the answer. The stored
  // JSON text "1,3,5", quotes included, becomes the plain string 1,3,5, and the text [] becomes an
  // empty list.
  Json& days = (*row)["day_of_week"];
  if (days.is_null() || (days.is_string() && days.get<std::string>().empty())) {
    days = Json::array();
  } else if (days.is_string()) {
    // The stored JSON text gives back what the console sent; text that is not JSON stays as is.
    if (auto decoded = core::try_parse_json(days.get<std::string>())) days = std::move(*decoded);
  }
  return Json{{"status", true}, {"data", std::move(*row)}};
}

http::Response post_workflow_schedule(http::Request& req) {
  const Json body = req.json_object();
  const Json workflow_id = field(body, "workflow_id");
  if (!core::python_truthy(workflow_id))
    return Json{{"status", false}, {"message", "workflow_id is required"}};
  // Read before any write, so a malformed id fails the request with nothing changed.
  const std::optional<std::int64_t> given_id = requested_schedule_id(body);

  const int is_active = core::python_truthy(field(body, "is_active")) ? 1 : 0;
  const int is_recover = core::python_truthy(field(body, "is_recover")) ? 1 : 0;
  const Json days = field(body, "day_of_week");
  // Days are stored as the JSON text of whatever was sent, which get_workflow_schedule() decodes
  // again; nothing sent is stored as [] and so reads back as an empty list.
  const std::string day_of_week =
      core::python_truthy(days) ? core::python_dumps(days) : std::string("[]");
  // or_null turns 0 and "" into null, which suits a day of the month or a cron text but not the
  // time: run_hour and run_minute are bound as sent, so midnight keeps its 0.
  const Json day_of_month = or_null(field(body, "day_of_month"));
  const Json cron_expr = or_null(field(body, "cron_expr"));
  const std::string now = core::get_kst_now();

  std::int64_t schedule_id = 0;
  try {
    db::Connection c;
    // The schedule row and the workflow's schedule_id belong together; an error between the two
    // writes skips commit().
    db::Transaction tx(c);
    // With an id the row is changed in place, and its workflow_id and created_at are left as they
    // were.
    if (given_id) {
      schedule_id = *given_id;
      c.run(
          "UPDATE schedule SET is_active = ?, is_recover = ?, frequency = ?, run_hour = ?, "
          "run_minute = ?, day_of_week = ?, day_of_month = ?, cron_expr = ?, updated_at = ? "
          "WHERE schedule_id = ?",
          is_active, is_recover, field(body, "frequency"), field(body, "run_hour"),
          field(body, "run_minute"), day_of_week, day_of_month, cron_expr, now, schedule_id);
    } else {
      c.run(
          "INSERT INTO schedule (workflow_id, is_active, is_recover, frequency, run_hour, "
          "run_minute, day_of_week, day_of_month, cron_expr, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          workflow_id, is_active, is_recover, field(body, "frequency"), field(body, "run_hour"),
          field(body, "run_minute"), day_of_week, day_of_month, cron_expr, now, now);
      // Taken right after the insert, on the connection that made it, since the workflow update
      // below needs it.
      schedule_id = c.last_insert_id();
    }
    c.run("UPDATE workflow SET schedule_id = ? WHERE workflow_id = ?", schedule_id, workflow_id);
    tx.commit();
  } catch (const db::Error& e) {
    // The database's own message, without the name of the call that met it.
    std::string text = e.what();
    // "step: " is 6 characters long, so "step: disk full" is answered as "disk full"; a text
    // without that start stays whole.
    if (text.rfind("step: ", 0) == 0) text.erase(0, 6);
    throw http::HttpError(500, text);
  } catch (const std::invalid_argument& e) {  // a value that has no column form
    throw http::HttpError(500, e.what());
  }
  // Runs after the commit, since add_schedule_to_scheduler() is given only the id and not the new
  // values. Removing first leaves an inactive schedule without a job and lets an active one be
  // registered afresh.
  remove_schedule_from_scheduler(schedule_id);
  if (is_active) add_schedule_to_scheduler(schedule_id);
  // A given id goes back in the form it came, so "7" is answered as "7", while a new schedule is
  // answered with a number.
  return Json{{"status", true},
              {"schedule_id", given_id ? field(body, "schedule_id") : Json(schedule_id)},
              {"message", "Schedule saved successfully"}};
}

}  // namespace

// Builds the phrase from the raw columns without padding: daily with hour 9 and minute 5 gives 매일
// 9시 5분, and a null hour shows as None. A frequency that is none of the four kinds, or not a
// string, gives 알 수 없음.
std::string readable_frequency(const Json& row) {
  const Json frequency = row.contains("frequency") ? row["frequency"] : Json();
  const std::string kind = frequency.is_string() ? frequency.get<std::string>() : std::string();
  const std::string at = shown(row, "run_hour") + "시 " + shown(row, "run_minute") + "분";
  if (kind == "daily") return "매일 " + at;
  if (kind == "weekly") {
    std::vector<std::string> names;
    try {
      // Days 0, 2 and 4 give 매주 월 수 금 before the time. Numbers outside 0 to 6 are passed over,
      // which keeps the index within kDayNames.
      for (int d : parse_weekdays(row.value("day_of_week", Json())))
        if (d >= 0 && d <= 6) names.push_back(kDayNames[static_cast<std::size_t>(d)]);
    } catch (const std::invalid_argument&) {
      // Days that cannot be parsed leave the phrase without day names instead of failing the whole
      // list.
      names.clear();
    }
    return "매주 " + core::join(names, " ") + " " + at;
  }
  if (kind == "monthly") return "매월 " + shown(row, "day_of_month") + "일 " + at;
  if (kind == "cron") return "크론 표현식: " + shown(row, "cron_expr");
  return "알 수 없음";
}

namespace {

// A schedule row as answered: day_of_week as stored (a JSON text) in the list, as its value in the
// workflow's own; the list adds the workflow's name, the rule in words and the next run time.
Json schedule_row(bool listed) {
  namespace doc = http::doc;
  Json row = doc::row({{"schedule_id", doc::integer()},
                       {"workflow_id", doc::string()},
                       {"is_active", doc::nullable(doc::integer("1 or 0"))},
                       {"is_recover", doc::nullable(doc::integer("1 or 0"))},
                       {"frequency", doc::string("daily, weekly, monthly or cron")},
                       {"run_hour", doc::nullable(doc::integer())},
                       {"run_minute", doc::nullable(doc::integer())},
                       {"cron_expr", doc::nullable(doc::string())},
                       {"day_of_week", doc::nullable(doc::string("JSON text of the weekdays"))},
                       {"day_of_month", doc::nullable(doc::integer())},
                       {"run_count", doc::nullable(doc::integer())},
                       {"last_run", doc::nullable(doc::string())},
                       {"created_at", doc::nullable(doc::string())},
                       {"updated_at", doc::nullable(doc::string())}});
  if (!listed) {
    // get_workflow_schedule() answers the decoded days, so the text schema of the shared row does
    // not fit and is replaced.
    row["properties"]["day_of_week"] =
        doc::any("the days as they were sent, [] when none; text that is not JSON as it is");
    return row;
  }
  // get_schedule() sets these three on every row it answers, null included, so they are listed as
  // required as well as described.
  for (auto [name, schema] :
       {std::pair{"name", doc::nullable(doc::string("the workflow's, null once it is gone"))},
        std::pair{"readable_frequency", doc::string("e.g. 매일 9시 0분")},
        std::pair{"next_run_time", doc::nullable(doc::string())}}) {
    row["properties"][name] = schema;
    row["required"].push_back(name);
  }
  return row;
}

}  // namespace

void add_schedule_routes(http::Routes routes) {
  namespace doc = http::doc;
  routes.get(
      "", get_schedule,
      {.summary = "List active schedules",
       .description = "Every active schedule with its workflow's name, its rule in words and "
                      "its next run time.",
       .answer =
           doc::status_answer({{"schedules", doc::array(schedule_row(true))}}, {"schedules"})});
}

void add_workflow_schedule_routes(http::Routes routes) {
  namespace doc = http::doc;
  // Only workflow_id is required, as in the handler. The answer's schedule_id has an open schema
  // because a given id is returned as it was sent.
  routes
      .get("", get_workflow_schedule,
           {.summary = "A workflow's schedule",
            .description = "The workflow's first schedule row, active or not, with day_of_week "
                           "decoded from its JSON text (the value the console sent, [] when "
                           "empty); status false with \"Schedule not found\" when it has none.",
            .params = {doc::query_str("workflow_id", "the workflow's id").example_value("wf-1")},
            .answer = doc::status_answer({{"data", schedule_row(false)}})})
      .post("", post_workflow_schedule,
            {.summary = "Save a workflow's schedule",
             .description = "Adds a schedule for the workflow, or changes the one named by "
                            "schedule_id, and (re)registers it with the scheduler while it is "
                            "active.",
             .body = doc::json_body(
                 doc::object({{"workflow_id", doc::string()},
                              {"schedule_id", doc::nullable(doc::integer("to change"))},
                              {"is_active", doc::any("truthy or not")},
                              {"is_recover", doc::any("truthy or not")},
                              {"frequency", doc::string("daily, weekly, monthly or cron")},
                              {"run_hour", doc::integer()},
                              {"run_minute", doc::integer()},
                              {"day_of_week",
                               doc::with_description(
                                   doc::one_of({doc::string(), doc::integer()}),
                                   "weekly: the days as a comma-separated text of day numbers, "
                                   "1 Monday .. 7 Sunday (\"1,3,5\"), or one number; stored "
                                   "as the JSON text of what is sent")},
                              {"day_of_month", doc::nullable(doc::integer())},
                              {"cron_expr", doc::nullable(doc::string())}},
                             {"workflow_id"}),
                 Json{{"workflow_id", "wf-1"},
                      {"is_active", false},
                      {"frequency", "daily"},
                      {"run_hour", 9},
                      {"run_minute", 0}}),
             .answer = doc::message_answer({{"schedule_id", doc::any()}})});
}

}  // namespace pemrox::schedule
