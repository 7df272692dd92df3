#pragma once
// The workflow catalogue (/workflow, /workflow/detail, /workflow/delete) and what it tells the
// floors above it.
#include <cstdint>
#include <functional>

namespace pemrox::engine {

// Told the id of the schedule row that a workflow's deletion removed, once the deletion is
// committed (the scheduler withdraws that schedule's job).
using ScheduleDeleted = std::function<void(std::int64_t schedule_id)>;

// Set once at start, before the routes serve.
void on_schedule_deleted(ScheduleDeleted observer);

}  // namespace pemrox::engine
