#pragma once
// Calendar schedules: the process-wide job scheduler, the jobs of the `schedule` rows
// ("schedule_{schedule_id}") and the scheduled run of a workflow.
//
// A scheduled run waits for a free local worker slot, skips workflows with approval points, runs
// each step as a direct call without a time limit, and records the run in the execution log; it
// sends no notifications.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/pyjson.hpp"
#include "schedule/jobs.hpp"

namespace pemrox::schedule {

// Stopping the scheduler ends the children of scheduled steps still running (terminated, killed
// after kStepStopGrace), then waits up to kStopWait for the job threads to record their runs.
inline constexpr auto kStepStopGrace = std::chrono::seconds(2);
inline constexpr auto kStopWait = std::chrono::seconds(5);

// The one job scheduler of the process, created idle.
JobScheduler& scheduler();

// Starts the job scheduler; stops it (kStopWait at most). Once each, from the frame.
void start_scheduler();
void stop_scheduler();

// "schedule_{schedule_id}".
std::string job_id(std::int64_t schedule_id);

// load_schedules: registers a job for every row with is_active 1.
void load_schedules();
// add_schedule_to_scheduler: registers the row's job, unless the row is missing or inactive.
void add_schedule_to_scheduler(std::int64_t schedule_id);
// remove_schedule_from_scheduler: removes the row's job when there is one.
void remove_schedule_from_scheduler(std::int64_t schedule_id);

// Registers the job of one schedule row (column name -> value), replacing a job of that id.
// A row whose trigger cannot be built is reported on standard output and left unscheduled; the
// failure never reaches the caller.
void register_schedule(const Json& row);

// run_workflow: the body of a schedule's job.
void run_workflow(const std::string& workflow_id, std::int64_t schedule_id);

}  // namespace pemrox::schedule
