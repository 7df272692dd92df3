// The log router, mounted under /log.
#include "logs/logs.hpp"

namespace pemrox::logs {
namespace {

// Works synchronously: get_log opens its own database connection and finishes the whole page
// before this returns. With limit=20 and offset=40 the page holds the 41st to the 60th newest
// matching runs.
http::Response get_log_route(http::Request& req) {
  // Passed on without clamping. A negative limit means no limit on both the indexed and the
  // table-reading path, and 0 gives an empty page whose summary figures are all 0.
  const auto limit = req.query_int("limit", 20);
  // A negative offset counts as 0, and one past the last match gives an empty page rather than an
  // error.
  const auto offset = req.query_int("offset", 0);
  // An empty keyword turns filtering off. Any other is put between % signs in a LIKE pattern tried
  // on the workflow name and on the run's output, so % and _ inside it act as wildcards. The date
  // is read per request and the summary covers this page only: with 30 runs today and limit 20,
  // the first page reports a today_total of at most 20.
  return get_log(limit, offset, req.query("keyword", ""), local_today());
}

// The period is chosen by name alone: hourly gives 24 entries, daily 7, weekly 4 and monthly 6,
// oldest first, with a count of 0 where nothing ran.
http::Response get_log_summary_route(http::Request& req) {
  // An unknown type is no error here: it yields no buckets, so the answer has status true and an
  // empty summary_data.
  return get_log_summary(req.query("type"), local_today());
}

// The 404 is thrown inside get_log_detail and passes through this handler untouched. A run whose
// workflow row has been deleted ends there too, because the query joins the two tables.
http::Response get_log_detail_route(http::Request& req) {
  return get_log_detail(req.query_int("log_id"));
}

}  // namespace

// Paths are relative to the prefix that `r` already carries, so "" is the list itself and
// "/summary" sits below it. The handlers read the query on their own, so the defaults 20, 0 and ""
// appear both there and in these descriptions and have to change together.
void add_log_routes(http::Routes r) {
  namespace doc = http::doc;
  // The described members mirror the keys built by the query functions, so a key renamed there
  // must be renamed here. The mean duration is a number, not an integer, because a mean beyond 64
  // bits stays a float. In the detail answer, contents, output and params are of any type because
  // stored JSON text is replaced by its parsed value, while malformed text stays a string.
  r.get("", get_log_route,
        {.summary = "List runs",
         .description = "One page of the execution log, newest first, optionally only the runs "
                        "whose workflow name holds keyword, with today's figures.",
         .params = {doc::query_int("limit", 20, "rows per page"),
                    doc::query_int("offset", 0, "rows skipped"),
                    doc::query_str("keyword", "", "a part of the workflow's name")},
         .answer = doc::status_answer(
             {{"data", doc::array(doc::row({{"log_id", doc::integer()},
                                            {"workflow_id", doc::string()},
                                            {"workflow_name", doc::string()},
                                            {"session_id", doc::nullable(doc::string())},
                                            {"started_at", doc::nullable(doc::string())},
                                            {"finished_at", doc::nullable(doc::string())},
                                            {"duration_ms", doc::nullable(doc::number())},
                                            {"status", doc::nullable(doc::string())}}))},
              {"count", doc::integer()},
              {"summary", doc::object({{"today_total", doc::integer()},
                                       {"today_errors", doc::integer()},
                                       {"today_avg_duration_ms", doc::number()},
                                       {"today_success_rate_percent", doc::number()}},
                                      {"today_total", "today_errors"})}},
             {"data", "count", "summary"})})
      .get("/summary", get_log_summary_route,
           {.summary = "Run counts over time",
            .description = "The number of runs in each bucket of the period: hourly (today), "
                           "daily, weekly or monthly.",
            .params =
                {doc::query_str("type", "hourly, daily, weekly or monthly").example_value("daily")},
            .answer = doc::status_answer(
                {{"summary_data",
                  doc::array(doc::object({{"name", doc::string()}, {"count", doc::integer()}},
                                         {"name", "count"}))}},
                {"summary_data"})})
      .get("/detail", get_log_detail_route,
           {.summary = "One run's record",
            .description = "The run's log row with its step records and output decoded, its "
                           "workflow's name, steps in words (each package's description), "
                           "current parameters and description, and the run's approval points.",
            .params = {doc::query_int("log_id", "the run's log row").example_value(1)},
            .answer = doc::status_answer(
                {{"log",
                  doc::row(
                      {{"log_id", doc::integer()},
                       {"workflow_id", doc::string()},
                       {"session_id", doc::nullable(doc::string())},
                       {"started_at", doc::nullable(doc::string())},
                       {"finished_at", doc::nullable(doc::string())},
                       {"duration_ms", doc::nullable(doc::number())},
                       {"status", doc::nullable(doc::string())},
                       {"contents", doc::any("the step records; a text that is not JSON as it is")},
                       {"output", doc::any("the output record; a text that is not JSON as it is")},
                       {"workflow_name", doc::string()},
                       {"scripts", doc::any("each step's description, in step order")},
                       {"params", doc::any("the workflow's parameters as they are now")},
                       {"last_runtime", doc::nullable(doc::string())},
                       {"desc", doc::nullable(doc::string())},
                       {"approvals",
                        doc::array(doc::row({{"approval_id", doc::integer()},
                                             {"step_index", doc::nullable(doc::integer())},
                                             {"step_name", doc::nullable(doc::string())},
                                             {"status", doc::nullable(doc::string())},
                                             {"title", doc::nullable(doc::string())},
                                             {"description", doc::nullable(doc::string())},
                                             {"intermediate_data", doc::any("JSON, or null")},
                                             {"created_at", doc::nullable(doc::string())},
                                             {"responded_at", doc::nullable(doc::string())}}),
                                   "the run's approval points, oldest first")}})}},
                {"log"}),
            .answers = {{404, "No log row by the id: detail \"Log not found\"."}}});
}

}  // namespace pemrox::logs
