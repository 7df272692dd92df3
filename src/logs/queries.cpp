// The execution log: the page of runs, the count series and one run's record.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "core/pyjson.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/upkeep.hpp"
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

double log_clock_now() {
  const auto wall = [] { return duration<double>(system_clock::now().time_since_epoch()).count(); };
  static const double offset = [&] {
    const std::string& day = config::settings().dev_today;
    if (day.empty()) return 0.0;
    std::tm tm{};
    tm.tm_year = std::stoi(day.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(day.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(day.substr(8, 2));
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return static_cast<double>(platform::from_local_time(tm)) - wall();
  }();
  return wall() + offset;
}

Date local_date(double now) {
  const std::tm tm = platform::local_time(static_cast<std::time_t>(std::floor(now)));
  return year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
         day{static_cast<unsigned>(tm.tm_mday)};
}

Date local_today() { return local_date(log_clock_now()); }

namespace {

constexpr const char* kListColumns =
    "SELECT l.log_id, l.workflow_id, w.name AS workflow_name, l.session_id, l.started_at, "
    "l.finished_at, l.duration_ms, l.status";

// The index query for a keyword: each piece of three or more characters between its wildcards
// (% and _) as a phrase, since every text the keyword matches contains every such piece (the index
// folds case at least as widely as LIKE does). Nothing when there is no such piece, or when the
// keyword is not plain UTF-8 text: the table is read then.
std::optional<std::string> trigram_match(const std::string& keyword) {
  if (!core::is_valid_utf8(keyword) || keyword.find('\0') != std::string::npos) return std::nullopt;
  std::string match;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= keyword.size(); ++i) {
    if (i < keyword.size() && keyword[i] != '%' && keyword[i] != '_') continue;
    const std::string_view piece(keyword.data() + start, i - start);
    start = i + 1;
    if (core::count_code_points(piece) < 3) continue;
    match += match.empty() ? "\"" : " AND \"";
    for (char ch : piece) match += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    match += '"';
  }
  if (match.empty()) return std::nullopt;
  return match;
}

// The page of `WHERE w.name LIKE pattern OR l.output LIKE pattern ORDER BY l.log_id DESC LIMIT
// limit OFFSET offset`, from two lists that are each newest first and cut to the rows the page
// needs: the runs of the workflows whose name matches, and the runs of existing workflows whose
// output matches, taken from the index's candidates and checked with the same LIKE.
Json page_through_index(db::Connection& c, const std::string& pattern, const std::string& match,
                        std::int64_t limit, std::int64_t offset) {
  // As in SQL: a negative limit is no limit, a negative offset is none.
  offset = std::max<std::int64_t>(offset, 0);
  const std::int64_t wanted =
      limit < 0 || limit > std::numeric_limits<std::int64_t>::max() - offset ? -1 : offset + limit;
  std::vector<std::int64_t> ids;
  db::Statement of_workflow =
      c.prepare("SELECT log_id FROM log WHERE workflow_id = ? ORDER BY log_id DESC LIMIT ?");
  for (const Json& w : c.all("SELECT workflow_id FROM workflow WHERE name LIKE ?", pattern)) {
    of_workflow.reset();
    of_workflow.bind(1, w["workflow_id"]);
    of_workflow.bind(2, wanted);
    while (of_workflow.step()) ids.push_back(of_workflow.integer(0));
  }
  db::Statement by_output = c.query(
      "SELECT l.log_id FROM log_search CROSS JOIN log l ON l.log_id = log_search.rowid "
      "WHERE log_search MATCH ? AND l.output LIKE ? "
      "AND EXISTS (SELECT 1 FROM workflow w WHERE w.workflow_id = l.workflow_id) "
      "ORDER BY log_search.rowid DESC LIMIT ?",
      match, pattern, wanted);
  while (by_output.step()) ids.push_back(by_output.integer(0));

  std::sort(ids.begin(), ids.end(), std::greater<>());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto first = std::min<std::size_t>(ids.size(), static_cast<std::size_t>(offset));
  const auto last = limit < 0 ? ids.size()
                              : first + std::min<std::size_t>(ids.size() - first,
                                                              static_cast<std::size_t>(limit));
  if (first == last) return Json::array();
  const Json page(std::vector<std::int64_t>(ids.begin() + first, ids.begin() + last));
  return c.all(std::string(kListColumns) + kJoin +
                   " WHERE l.log_id IN (SELECT value FROM json_each(?)) ORDER BY l.log_id DESC",
               page.dump());
}

}  // namespace

Json get_log(std::int64_t limit, std::int64_t offset, const std::string& keyword, Date today) {
  db::Connection c;
  const std::string sql = std::string(kListColumns) + kJoin;
  Json data;
  if (keyword.empty()) {
    data = c.all(sql + " ORDER BY l.log_id DESC LIMIT ? OFFSET ?", limit, offset);
  } else {
    const std::string pattern = "%" + keyword + "%";
    // Through the keyword index once it holds every row; otherwise by reading the table.
    const auto match = trigram_match(keyword);
    if (match && db::log_search_ready(c))
      data = page_through_index(c, pattern, *match, limit, offset);
    else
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
  // The integer part, as Python's int() gives it; a stored duration may be of any size, and a
  // mean beyond 64 bits stays the float it is.
  const auto part = [&](double v) -> Json {
    if (!total) return 0;
    if (auto n = core::whole_number(std::trunc(v))) return *n;
    return std::trunc(v);
  };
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
  // A bucket of whole days sums the runs per day of the existing workflows, once those counts
  // are checked; any other bucket is a range count, with the workflow as the outer loop so that
  // it walks the (workflow_id, started_at) index of the runs of existing workflows only.
  db::Connection c;
  std::optional<db::Statement> count_days;
  if (db::log_figures_ready())
    count_days.emplace(
        c.prepare("SELECT COALESCE(SUM(d.runs), 0) FROM workflow w CROSS JOIN log_days d "
                  "ON d.workflow_id = w.workflow_id WHERE d.day >= ? AND d.day < ?"));
  db::Statement count_range = c.prepare(
      "SELECT COUNT(*) FROM workflow w CROSS JOIN log l ON l.workflow_id = w.workflow_id "
      "WHERE l.started_at >= ? AND l.started_at < ?");
  for (const Bucket& b : summary_buckets(type, today)) {
    const bool whole_days = count_days && b.from.size() == 10 && b.until.size() == 10;
    db::Statement& count = whole_days ? *count_days : count_range;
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
  // A paused or rejected run has no step records of its own yet: what it did before each
  // approval point is in that point's approval, oldest first.
  Json approvals = c.all(
      "SELECT approval_id, step_index, step_name, status, title, description, "
      "intermediate_data, created_at, responded_at FROM approval WHERE log_id = ? "
      "ORDER BY approval_id",
      log_id);
  for (Json& approval : approvals) parse_member(approval, "intermediate_data");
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
  record["approvals"] = std::move(approvals);
  return Json{{"status", true}, {"log", std::move(record)}};
}

}  // namespace pemrox::logs
