#pragma once
// The reminder job ("reminder_processor"): delivers due reminders at every tick of its interval
// (a minute unless PEMROX_REMINDER_INTERVAL says), never two ticks at once.
#include <string>

namespace pemrox::schedule {

inline constexpr const char* kReminderJobId = "reminder_processor";

// process_reminders: the job's body; a failure is logged and swallowed.
void process_reminders();
// Adds the job to the job scheduler, replacing one of the same id.
void register_reminder_job();

}  // namespace pemrox::schedule
