/*
 * Puts the delivery of due reminders on the job scheduler as an interval job, and logs a pass that
 * ends in an exception.
 */
#include "schedule/reminder_job.hpp"

#include <memory>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "reminder/reminder.hpp"
#include "schedule/scheduler.hpp"

namespace pemrox::schedule {

void process_reminders() {
  try {
    reminder::process_pending_reminders();
  } catch (const std::exception& e) {
    log::error("Failed to process reminders: {}", e.what());
  }
}

void register_reminder_job() {
  // The setting counts seconds and may be fractional: 0.5 gives a tick every half second.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(config::settings().reminder_interval));
  scheduler().add_job(kReminderJobId, std::make_shared<IntervalTrigger>(interval, Clock::now()),
                      process_reminders);
}

}  // namespace pemrox::schedule
