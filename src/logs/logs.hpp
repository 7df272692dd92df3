#pragma once
// Queries over the execution log and the dashboard figures. The HTTP routes and the share protocol
// both call these.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/pyjson.hpp"
#include "http/router.hpp"

namespace pemrox::logs {

using Date = std::chrono::year_month_day;

// Wall-clock seconds the log queries and the dashboard go by: the system clock, or with --dev and
// PEMROX_DEV_TODAY a clock set to noon of that date at its first use.
double log_clock_now();
// The date in the process's local clock (Korean time) at wall-clock second `now`.
Date local_date(double now);
// local_date(log_clock_now()).
Date local_today();
// "%Y-%m-%d", the date prefix of the stored timestamps.
std::string date_text(Date d);

// A page of runs, newest log_id first, with the summary of this page's runs that started today.
Json get_log(std::int64_t limit, std::int64_t offset, const std::string& keyword, Date today);

// Run counts per bucket, oldest bucket first: "hourly", "daily", "weekly", "monthly"; any other
// type gives an empty list.
Json get_log_summary(const std::string& type, Date today);

// One run joined with its workflow, its JSON members parsed and its steps described, with
// `approvals`: the run's approval records, oldest first (what a paused or rejected run did before
// each approval point). HTTP 404 "Log not found" when there is no such run or its workflow is gone.
Json get_log_detail(std::int64_t log_id);

// What is shown for each step instead of its command name: the value the package's info.py
// `run()` returns (normally a text, kept as it is otherwise), or the command name itself. One
// Python child evaluates them all; the answer is a JSON array in step order.
Json describe_steps(const std::vector<std::string>& commands);
Json get_script_step_description(const std::string& command);

// The dashboard object; its figures are cached for 60 seconds counted from their computation.
// `now` is wall-clock seconds; "today" is its local date.
Json get_dashboard(double now);
Json get_dashboard();

// The bucket keys and labels of a count series; exposed for tests.
// A run counts in the bucket whose key its start has; the keys of one bucket are exactly the
// starts from `from` (inclusive) to `until` (exclusive), both timestamp prefixes.
struct Bucket {
  std::string key;
  std::string label;
  std::string from;
  std::string until;
};
std::vector<Bucket> summary_buckets(const std::string& type, Date today);

void add_log_routes(http::Routes routes);        // under /log
void add_dashboard_routes(http::Routes routes);  // under /dashboard

}  // namespace pemrox::logs
