#pragma once
// Reminders: the rules turn a finished run into pending reminder rows whose text and due time are
// fixed at once; the reminder job later delivers the due ones and records how it went.
#include <cstdint>
#include <optional>
#include <string>

#include "core/pyjson.hpp"

namespace pemrox::db {
class Connection;
}

namespace pemrox::reminder {

// create_reminders_for_workflow: one pending reminder for every active rule that matches the run's
// status ("success" or "error"), all committed together or none. Errors go to the caller.
void create_reminders_for_workflow(const std::string& workflow_id, std::int64_t log_id,
                                   const std::string& status);
// The same on the caller's connection, inside its transaction (the rows commit with the caller's
// other writes).
void create_reminders_for_workflow(db::Connection& c, const std::string& workflow_id,
                                   std::int64_t log_id, const std::string& status);

// generate_message: the template with its placeholders filled, or the default message.
std::string generate_message(const std::string& workflow_id, std::int64_t log_id,
                             const std::string& status, const std::optional<std::string>& tmpl);
// The same from values already read: the workflow's name (nothing: no such workflow) and the
// run's log row (nothing: no such row).
std::string compose_message(const std::optional<Json>& workflow_name,
                            const std::optional<Json>& log_row, const std::string& status,
                            const std::optional<std::string>& tmpl);

// process_pending_reminders: delivers every pending reminder that is due, one after the other.
// Per-reminder failures are recorded on the reminder; a database error before the deliveries goes
// to the caller. Must not run twice at once (the reminder job never overlaps itself).
void process_pending_reminders();

// update_reminder_status: status, sent_at (now when "sent", else null) and error_message.
void update_reminder_status(std::int64_t reminder_id, const std::string& status,
                            const std::optional<std::string>& error_message);

// Delivery; each throws with the failure text.
void send_via_gmail(const std::string& message);
void send_via_slack(const std::string& message);

}  // namespace pemrox::reminder
