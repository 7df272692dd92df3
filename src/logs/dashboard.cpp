// The dashboard: two short lists read fresh on every call and run-time figures cached for 60 s.
#include <atomic>
#include <ctime>
#include <memory>
#include <optional>

#include "db/db.hpp"
#include "db/upkeep.hpp"
#include "logs/logs.hpp"

namespace pemrox::logs {
namespace {

using namespace std::chrono;

constexpr double kCacheSeconds = 60;

struct Cached {
  double timestamp = 0;
  Json data;
};
// Read and replaced as a whole, from any thread.
std::shared_ptr<const Cached> _statistic_cache;

constexpr const char* kFigures[] = {
    "today_duration", "total_duration", "yesterday_duration",     "avg_duration",   "success_count",
    "error_count",    "run_count",      "waiting_approval_count", "rejected_count", "worker_count"};

// A SUM over no rows is null; the figures read 0 then.
Json or_zero(const Json& v) { return v.is_null() ? Json(0) : v; }

// The all-time figures of successful runs, {total, mean}: from the running totals once they are
// the log's, by reading the table until then (or when they could not be made).
Json all_time_figures(db::Connection& c) {
  std::optional<Json> t;
  if (db::log_figures_ready())
    t = c.one("SELECT success_runs, duration_int, duration_real, inexact_runs FROM log_totals");
  if (!t)
    return *c.one(
        "SELECT SUM(duration_ms) AS total, AVG(duration_ms) AS mean FROM log "
        "WHERE status = 'success'");
  const auto runs = t->at("success_runs").get<std::int64_t>();
  if (runs == 0) return Json{{"total", nullptr}, {"mean", nullptr}};
  const auto exact = t->at("duration_int").get<std::int64_t>();
  const double sum = static_cast<double>(exact) + t->at("duration_real").get<double>();
  // As SQL's SUM: an integer while every duration is one.
  return Json{{"total", t->at("inexact_runs") == 0 ? Json(exact) : Json(sum)},
              {"mean", sum / static_cast<double>(runs)}};
}

// Three statements instead of one per figure: the all-time success figures from their running
// totals, and every figure of today and yesterday from one pass over the runs started in those two
// days (each figure is the aggregate of its own FILTER, so the values are those of separate
// queries).
Json compute_figures(db::Connection& c, Date today) {
  const sys_days day{today};
  const std::string y0 = date_text(Date{day - days{1}}), t0 = date_text(today),
                    t1 = date_text(Date{day + days{1}});
  const Json all = all_time_figures(c);
  const Json recent = *c.one(
      "SELECT SUM(duration_ms) FILTER (WHERE status = 'success' AND started_at >= ?2) AS today, "
      "SUM(duration_ms) FILTER (WHERE status = 'success' AND started_at < ?2) AS yesterday, "
      "COUNT(*) FILTER (WHERE status = 'success' AND started_at >= ?2) AS success, "
      "COUNT(*) FILTER (WHERE status = 'error' AND started_at >= ?2) AS error, "
      "COUNT(*) FILTER (WHERE status = 'run' AND started_at >= ?2) AS run, "
      "COUNT(*) FILTER (WHERE status = 'waiting_approval' AND started_at >= ?2) AS waiting, "
      "COUNT(*) FILTER (WHERE status = 'rejected' AND started_at >= ?2) AS rejected "
      "FROM log WHERE started_at >= ?1 AND started_at < ?3",
      y0, t0, t1);
  Json f = Json::object();
  f["today_duration"] = or_zero(recent.at("today"));
  f["total_duration"] = or_zero(all.at("total"));
  f["yesterday_duration"] = or_zero(recent.at("yesterday"));
  f["avg_duration"] = or_zero(all.at("mean"));
  f["success_count"] = recent.at("success");
  f["error_count"] = recent.at("error");
  f["run_count"] = recent.at("run");
  f["waiting_approval_count"] = recent.at("waiting");
  f["rejected_count"] = recent.at("rejected");
  f["worker_count"] = c.one("SELECT COUNT(*) AS n FROM worker")->at("n");
  return f;
}

}  // namespace

Json get_dashboard(double now) {
  db::Connection c;
  Json workflows = c.all(
      "SELECT workflow_id, name, last_runtime FROM workflow "
      "ORDER BY last_runtime IS NULL, last_runtime DESC LIMIT 3");
  // Runs started at the same time come newest log_id first, whichever index reads them.
  Json logs = c.all(
      "SELECT l.log_id, w.name, l.started_at, l.status FROM log l "
      "JOIN workflow w ON l.workflow_id = w.workflow_id "
      "ORDER BY l.started_at DESC, l.log_id DESC LIMIT 3");

  auto cached = std::atomic_load(&_statistic_cache);
  const bool fresh_enough = cached && now - cached->timestamp < kCacheSeconds;
  Json figures = fresh_enough ? cached->data : compute_figures(c, local_date(now));

  Json answer{{"status", true},
              {"is_cached", fresh_enough},
              {"workflows", std::move(workflows)},
              {"logs", std::move(logs)}};
  for (const char* name : kFigures) answer[name] = figures[name];
  if (!fresh_enough)
    std::atomic_store(&_statistic_cache,
                      std::shared_ptr<const Cached>(std::make_shared<Cached>(Cached{now, answer})));
  return answer;
}

Json get_dashboard() { return get_dashboard(log_clock_now()); }

void add_dashboard_routes(http::Routes r) {
  namespace doc = http::doc;
  Json answer = doc::status_answer(
      {{"is_cached", doc::boolean()},
       {"workflows", doc::array(doc::row({{"workflow_id", doc::string()},
                                          {"name", doc::string()},
                                          {"last_runtime", doc::nullable(doc::string())}}))},
       {"logs", doc::array(doc::row({{"log_id", doc::integer()},
                                     {"name", doc::string()},
                                     {"started_at", doc::nullable(doc::string())},
                                     {"status", doc::nullable(doc::string())}}))}},
      {"is_cached", "workflows", "logs"});
  for (const char* name : kFigures) {
    answer["properties"][name] = doc::number();
    answer["required"].push_back(name);
  }
  r.get("", [](http::Request&) -> http::Response { return get_dashboard(); },
        {.summary = "Dashboard figures",
         .description = "Today's, yesterday's and all-time run durations, today's run counts "
                        "by status, the number of workers, and the three latest workflows and "
                        "runs; the figures are kept for 60 seconds (is_cached says whether "
                        "these were), the two lists are always read fresh.",
         .answer = std::move(answer)});
}

}  // namespace pemrox::logs
