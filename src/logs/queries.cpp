// The execution log: the page of runs, the count series and one run's record.
#include <ctime>

#include "core/log.hpp"
#include "core/pyjson.hpp"
#include "db/db.hpp"
#include "engine/workflow.hpp"
#include "logs/logs.hpp"
#include "platform/time.hpp"

namespace pemrox::logs {
namespace {

using namespace std::chrono;

// "%W": weeks counted from the year's first Monday, the days before it being week 00.
int monday_week_number(Date d) {
  const sys_days day{d};
  const int yday = (day - sys_days{d.year() / January / 1}).count();
  const int days_since_monday = static_cast<int>(weekday{day}.iso_encoding()) - 1;
  return (yday + 7 - days_since_monday) / 7;
}

constexpr const char* kJoin = " FROM log l JOIN workflow w ON l.workflow_id = w.workflow_id";

}  // namespace

std::string date_text(Date d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

Date local_today() {
  const std::tm tm = platform::local_time(std::time(nullptr));
  return year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
         day{static_cast<unsigned>(tm.tm_mday)};
}

Json get_log(std::int64_t limit, std::int64_t offset, const std::string& keyword, Date today) {
  db::Connection c;
  std::string sql = std::string(
                        "SELECT l.log_id, l.workflow_id, w.name AS workflow_name, l.session_id, "
                        "l.started_at, l.finished_at, l.duration_ms, l.status") +
                    kJoin;
  Json data;
  if (keyword.empty()) {
    data = c.all(sql + " ORDER BY l.log_id DESC LIMIT ? OFFSET ?", limit, offset);
  } else {
    const std::string pattern = "%" + keyword + "%";
    data = c.all(sql +
                     " WHERE w.name LIKE ? OR l.output LIKE ? ORDER BY l.log_id DESC "
                     "LIMIT ? OFFSET ?",
                 pattern, pattern, limit, offset);
  }
  const std::string prefix = date_text(today);
  std::int64_t total = 0, errors = 0, successes = 0;
  // A stored duration may be a real number; the mean and the rate are taken in floating point,
  // dividing first and multiplying by 100 after, and then cut to their integer part.
  double duration_sum = 0;
  for (const Json& row : data) {
    const Json& started = row["started_at"];
    if (!started.is_string() || started.get_ref<const std::string&>().rfind(prefix, 0) != 0)
      continue;
    ++total;
    if (row["status"] == "success")
      ++successes;
    else
      ++errors;
    if (row["duration_ms"].is_number()) duration_sum += row["duration_ms"].get<double>();
  }
  const auto part = [&](double v) { return total ? static_cast<std::int64_t>(v) : 0; };
  const auto count = data.size();
  return Json{{"status", true},
              {"data", std::move(data)},
              {"count", count},
              {"summary",
               {{"today_total", total},
                {"today_errors", errors},
                {"today_avg_duration_ms", part(duration_sum / static_cast<double>(total))},
                {"today_success_rate_percent",
                 part(static_cast<double>(successes) / static_cast<double>(total) * 100)}}}};
}

std::vector<Bucket> summary_buckets(const std::string& type, Date today) {
  std::vector<Bucket> out;
  const sys_days day{today};
  if (type == "hourly") {
    const std::string d = date_text(today);
    for (int h = 0; h < 24; ++h)
      out.push_back(
          {fmt::format("{:02}", h), fmt::format("{:02}:00", h), fmt::format("{} {:02}:00:00", d, h),
           h < 23 ? fmt::format("{} {:02}:00:00", d, h + 1) : date_text(Date{day + days{1}})});
  } else if (type == "daily") {
    for (int back = 6; back >= 0; --back) {
      const Date d{day - days{back}};
      out.push_back({date_text(d), date_text(d).substr(5), date_text(d),
                     date_text(Date{day - days{back - 1}})});
    }
  } else if (type == "weekly") {
    const sys_days monday = day - days{weekday{day}.iso_encoding() - 1};
    for (int back = 3; back >= 0; --back) {
      const sys_days first = monday - days{7 * back};
      const Date m{first};
      const int week = monday_week_number(m);
      // The days of the week that fall into the next year carry that year's week 00: they
      // belong to no bucket.
      const sys_days next_year{(m.year() + years{1}) / January / 1};
      const sys_days end = std::min(first + days{7}, next_year);
      out.push_back({fmt::format("{:04}-{:02}", static_cast<int>(m.year()), week),
                     fmt::format("{:02}월 {:02}주", static_cast<unsigned>(m.month()), week),
                     date_text(m), date_text(Date{end})});
    }
  } else if (type == "monthly") {
    const year_month this_month = today.year() / today.month();
    for (int back = 5; back >= 0; --back) {
      const year_month ym = this_month - months{back};
      const std::string key = fmt::format("{:04}-{:02}", static_cast<int>(ym.year()),
                                          static_cast<unsigned>(ym.month()));
      out.push_back({key, key, date_text(ym / 1), date_text((ym + months{1}) / 1)});
    }
  }
  return out;
}

Json get_log_summary(const std::string& type, Date today) {
  Json summary = Json::array();
  // One range count per bucket: with the workflow as the outer loop each count walks the
  // (workflow_id, started_at) index of the runs of existing workflows only.
  db::Connection c;
  db::Statement count = c.prepare(
      "SELECT COUNT(*) FROM workflow w CROSS JOIN log l ON l.workflow_id = w.workflow_id "
      "WHERE l.started_at >= ? AND l.started_at < ?");
  for (const Bucket& b : summary_buckets(type, today)) {
    count.reset();
    count.bind(1, b.from);
    count.bind(2, b.until);
    const std::int64_t n = count.step() ? count.integer(0) : 0;
    summary.push_back({{"name", b.label}, {"count", n}});
  }
  return Json{{"status", true}, {"summary_data", std::move(summary)}};
}

namespace {

// A stored JSON text becomes its value; empty or malformed text stays as it is.
void parse_member(Json& record, const char* name) {
  Json& v = record[name];
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return;
  if (auto parsed = core::try_parse_json(v.get_ref<const std::string&>())) v = std::move(*parsed);
}

}  // namespace

Json get_log_detail(std::int64_t log_id) {
  db::Connection c;
  auto row = c.one(std::string("SELECT l.log_id, l.workflow_id, l.session_id, l.started_at, "
                               "l.finished_at, l.duration_ms, l.status, l.contents, l.output, "
                               "w.name AS workflow_name, w.scripts, w.params, w.last_runtime, "
                               "w.\"desc\"") +
                       kJoin + " WHERE l.log_id = ?",
                   log_id);
  if (!row) throw http::HttpError(404, "Log not found");
  Json record = std::move(*row);
  for (const char* name : {"contents", "output", "params"}) parse_member(record, name);
  Json& scripts = record["scripts"];
  if (scripts.is_string() && !scripts.get_ref<const std::string&>().empty()) {
    try {
      std::vector<std::string> commands;
      for (auto& name : engine::parse_scripts(scripts.get<std::string>()))
        if (!name.empty()) commands.push_back(name);
      scripts = describe_steps(commands);
    } catch (const std::exception& e) {
      log::console(fmt::format("Error parsing scripts: {}", e.what()));
      scripts = Json::array();
    }
  }
  return Json{{"status", true}, {"log", std::move(record)}};
}

}  // namespace pemrox::logs
