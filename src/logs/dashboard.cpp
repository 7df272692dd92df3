// The dashboard: two short lists read fresh on every call and run-time figures cached for 60 s.
#include <atomic>
#include <ctime>
#include <memory>

#include "db/db.hpp"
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

Json scalar(db::Connection& c, const std::string& sql, const std::string& from = {},
            const std::string& until = {}) {
  auto row = from.empty() ? c.one(sql) : c.one(sql, from, until);
  Json v = row ? row->at("v") : Json();
  return v.is_null() ? Json(0) : v;
}

Json compute_figures(db::Connection& c, Date today) {
  const sys_days day{today};
  const std::string t0 = date_text(today), t1 = date_text(Date{day + days{1}});
  const std::string y0 = date_text(Date{day - days{1}});
  const std::string in_range = " AND started_at >= ? AND started_at < ?";
  auto today_count = [&](const char* status) {
    return scalar(
        c, std::string("SELECT COUNT(*) AS v FROM log WHERE status = '") + status + "'" + in_range,
        t0, t1);
  };
  const std::string success_sum = "SELECT SUM(duration_ms) AS v FROM log WHERE status = 'success'";
  Json f = Json::object();
  f["today_duration"] = scalar(c, success_sum + in_range, t0, t1);
  f["total_duration"] = scalar(c, success_sum);
  f["yesterday_duration"] = scalar(c, success_sum + in_range, y0, t0);
  f["avg_duration"] = scalar(c, "SELECT AVG(duration_ms) AS v FROM log WHERE status = 'success'");
  f["success_count"] = today_count("success");
  f["error_count"] = today_count("error");
  f["run_count"] = today_count("run");
  f["waiting_approval_count"] = today_count("waiting_approval");
  f["rejected_count"] = today_count("rejected");
  f["worker_count"] = scalar(c, "SELECT COUNT(*) AS v FROM worker");
  return f;
}

}  // namespace

Json get_dashboard(double now) {
  db::Connection c;
  Json workflows = c.all(
      "SELECT workflow_id, name, last_runtime FROM workflow "
      "ORDER BY last_runtime IS NULL, last_runtime DESC LIMIT 3");
  Json logs = c.all(
      "SELECT l.log_id, w.name, l.started_at, l.status FROM log l "
      "JOIN workflow w ON l.workflow_id = w.workflow_id ORDER BY l.started_at DESC LIMIT 3");

  auto cached = std::atomic_load(&_statistic_cache);
  const bool fresh_enough = cached && now - cached->timestamp < kCacheSeconds;
  Json figures = fresh_enough ? cached->data : compute_figures(c, local_today());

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

Json get_dashboard() {
  return get_dashboard(duration<double>(system_clock::now().time_since_epoch()).count());
}

void add_dashboard_routes(http::Routes r) {
  r.get("", [](http::Request&) -> http::Response { return get_dashboard(); });
}

}  // namespace pemrox::logs
