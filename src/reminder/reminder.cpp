/*
 * Queues reminders for a workflow's run and later delivers those that are due. Creation matches
 * the active rules against the run's status, composes each message and inserts a pending row with
 * its due time; process_pending_reminders picks up the due rows, sends them and marks each sent or
 * failed. The two halves meet only in the reminder table. The message text is fixed at creation,
 * so a later change to a rule's template does not reach a reminder already queued.
 */
#include "reminder/reminder.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/pyvalue.hpp"
#include "db/db.hpp"
#include "gmail/api.hpp"
#include "gmail/credentials.hpp"

namespace pemrox::reminder {
namespace {

constexpr const char* kSubject = "[PEMROX] 워크플로우 실행 알림";
// Beyond this many minutes a due time has no calendar form.
constexpr double kDelayLimit = 1e9;

// A JSON string gives its bare text, without the quotes a dump would add; other values take
// Python's str() form.
std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : core::python_str(v);
}

// Searching resumes after each hit in the original text, so inserted text is not searched again
// and replacing "a" with "aa" ends. `what` must not be empty: an empty one is found at `pos` every
// time and the loop would not advance.
void replace_all(std::string& text, std::string_view what, const std::string& with) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(what, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += with;
    pos = hit + what.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// The due time: now plus the rule's delay, as local (Korean) time text.
std::string due_time(const Json& delay) {
  if (!delay.is_number())
    throw std::invalid_argument(
        fmt::format("unsupported type for timedelta minutes component: {}", text_of(delay)));
  const double minutes = delay.get<double>();
  // NaN and the infinities are refused along with sizes beyond the limit. A negative delay within
  // it passes and gives a due time in the past.
  if (!std::isfinite(minutes) || std::fabs(minutes) > kDelayLimit)
    throw std::overflow_error(fmt::format("delay_minutes out of range: {}", text_of(delay)));
  // The ratio of 60 makes the unit a minute and the double keeps fractions, so a delay of 1.5
  // becomes 90 seconds.
  const auto offset = std::chrono::duration_cast<core::Clock::duration>(
      std::chrono::duration<double, std::ratio<60>>(minutes));
  return core::format_kst(core::Clock::now() + offset);
}

// A due row copied out of the query, so that sending needs no open statement or connection.
struct Pending {
  std::int64_t reminder_id;
  std::string app;
  std::string message;
};

// The type name for the log line of a failed delivery. A GmailError brings its own kind; a
// std::runtime_error, as thrown for a missing token, reads as "Exception".
std::string kind_of(const std::exception& e) {
  if (const auto* g = dynamic_cast<const gmail::GmailError*>(&e)) return g->kind;
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  return "Exception";
}

}  // namespace

// A non-empty template is filled in; without one, or with an empty one, a default sentence is
// built. Statuses other than "success" are worded as failure. An absent workflow_name gives
// "Unknown", but one that holds a JSON null is present and goes through text_of.
std::string compose_message(const std::optional<Json>& workflow_name,
                            const std::optional<Json>& log_row, const std::string& status,
                            const std::optional<std::string>& tmpl) {
  const std::string name = workflow_name ? text_of(*workflow_name) : "Unknown";
  const bool success = status == "success";
  // A missing row and a missing column both read as null, so the code below needs only one test.
  const auto column = [&](const char* c) -> Json {
    return log_row && log_row->contains(c) ? (*log_row)[c] : Json();
  };
  const Json duration = column("duration_ms");
  if (tmpl && !tmpl->empty()) {
    std::string text = *tmpl;
    replace_all(text, "{workflow_name}", name);
    replace_all(text, "{status}", success ? "성공" : "실패");
    // Without a log row these three placeholders stay in the text as written. With one, a null
    // time becomes empty text and a null duration becomes 0.
    if (log_row) {
      const Json started = column("started_at"), finished = column("finished_at");
      replace_all(text, "{started_at}", started.is_null() ? "" : text_of(started));
      replace_all(text, "{finished_at}", finished.is_null() ? "" : text_of(finished));
      replace_all(text, "{duration_ms}", duration.is_null() ? "0" : text_of(duration));
    }
    return text;
  }
  std::string text =
      fmt::format("워크플로우 '{}'가 {}.", name,
                  success ? "✅ 성공적으로 완료되었습니다" : "❌ 실행 중 오류가 발생했습니다");
  // A zero, null or non-numeric duration leaves the line out. 1534 ms is shown as 1.53.
  if (log_row && duration.is_number() && duration.get<double>() != 0)
    text += fmt::format("\n실행 시간: {:.2f}초", duration.get<double>() / 1000);
  return text;
}

namespace {

// Reads through the caller's connection, so it also sees what an open transaction on it has
// written. A workflow or log row that is not found is passed on as empty, not treated as an error.
std::string message_on(db::Connection& c, const std::string& workflow_id, std::int64_t log_id,
                       const std::string& status, const std::optional<std::string>& tmpl) {
  std::optional<Json> name;
  if (auto w = c.one("SELECT name FROM workflow WHERE workflow_id = ?", workflow_id))
    name = (*w)["name"];
  auto row = c.one("SELECT started_at, finished_at, duration_ms FROM log WHERE log_id = ?", log_id);
  return compose_message(name, row, status, tmpl);
}

}  // namespace

std::string generate_message(const std::string& workflow_id, std::int64_t log_id,
                             const std::string& status, const std::optional<std::string>& tmpl) {
  db::Connection c;
  return message_on(c, workflow_id, log_id, status, tmpl);
}

// Works on the caller's connection and does not commit, so the caller decides whether the rows
// stay. An exception from one rule, such as a delay that is not a number, ends the loop and the
// rules after it get no reminder.
void create_reminders_for_workflow(db::Connection& c, const std::string& workflow_id,
                                   std::int64_t log_id, const std::string& status) {
  log::info("[REMINDER] create_reminders_for_workflow called: workflow_id={}, log_id={}, status={}",
            workflow_id, log_id, status);
  // The status is compared with trigger_on as it stands, and 'both' matches whatever status is
  // passed.
  const Json rules = c.all(
      "SELECT rule_id, app, delay_minutes, message_template FROM reminder_rule "
      "WHERE is_active = 1 AND (trigger_on = ? OR trigger_on = 'both')",
      status);
  log::info("[REMINDER] Found {} matching rules", rules.size());
  for (const Json& rule : rules) {
    log::info("[REMINDER] Processing rule_id={}, app={}, delay={}", text_of(rule["rule_id"]),
              text_of(rule["app"]), text_of(rule["delay_minutes"]));
    // The delay counts from this moment, not from the run's finished_at.
    const std::string due = due_time(rule["delay_minutes"]);
    std::optional<std::string> tmpl;
    if (!rule["message_template"].is_null()) tmpl = text_of(rule["message_template"]);
    const std::string message = message_on(c, workflow_id, log_id, status, tmpl);
    c.run(
        "INSERT INTO reminder (rule_id, workflow_id, log_id, app, message, scheduled_at, status) "
        "VALUES (?, ?, ?, ?, ?, ?, 'pending')",
        rule["rule_id"], workflow_id, log_id, rule["app"], message, due);
    log::info("[REMINDER] Created reminder for workflow {}, scheduled at {}", workflow_id, due);
  }
  log::info("[REMINDER] Finished creating reminders");
}

// The commit is reached only when every matching rule got its row; an exception leaves before it.
void create_reminders_for_workflow(const std::string& workflow_id, std::int64_t log_id,
                                   const std::string& status) {
  db::Connection c;
  db::Transaction tx(c);
  create_reminders_for_workflow(c, workflow_id, log_id, status);
  tx.commit();
}

// Each call writes all three columns, so an earlier sent_at or error_message is not kept. Only
// "sent" takes the current time.
void update_reminder_status(std::int64_t reminder_id, const std::string& status,
                            const std::optional<std::string>& error_message) {
  std::optional<std::string> sent_at;
  if (status == "sent") sent_at = core::get_kst_now();
  db::Connection c;
  c.run("UPDATE reminder SET status = ?, sent_at = ?, error_message = ? WHERE reminder_id = ?",
        status, sent_at, error_message, reminder_id);
}

// The recipient is the address looked up with the same credentials, so the account mails itself.
// Failures leave as exceptions, and process_pending_reminders stores their text in the row.
void send_via_gmail(const std::string& message) {
  const auto path = gmail::token_file("gmail");
  if (!std::filesystem::exists(path)) throw std::runtime_error("Gmail 토큰이 존재하지 않습니다.");
  // Delivery never refreshes: an expired token waits for a refresh through the token routes.
  const gmail::Credentials credentials = gmail::load_credentials(path);
  if (!credentials.valid()) throw std::runtime_error("Gmail 토큰이 유효하지 않습니다.");
  const std::string to = gmail::get_profile_address(credentials);
  const std::string mail = gmail::build_message(to, kSubject, message);
  // The Gmail API takes a raw message in the URL-safe base64 alphabet.
  gmail::send_raw_message(credentials, core::base64url_encode(mail));
}

void send_via_slack(const std::string&) {
  throw std::runtime_error("Slack 연동이 아직 구현되지 않았습니다.");
}

void process_pending_reminders() {
  log::info("[REMINDER] process_pending_reminders started");
  std::vector<Pending> due;
  {
    // The block ends the query and its connection before the first send, so neither stays open
    // during network calls or while update_reminder_status writes through a connection of its own.
    db::Connection c;
    // scheduled_at holds time text, so this relies on format_kst and get_kst_now giving the same
    // layout, one that sorts by time.
    auto st = c.query(
        "SELECT reminder_id, app, message FROM reminder "
        "WHERE status = 'pending' AND scheduled_at <= ?",
        core::get_kst_now());
    // A null app becomes empty text, which matches no service below and ends as a failed reminder.
    while (st.step())
      due.push_back({st.integer(0), st.text_opt(1).value_or(""), st.text_opt(2).value_or("")});
  }
  log::info("[REMINDER] Found {} pending reminders to process", due.size());
  for (const Pending& r : due) {
    log::info("[REMINDER] Processing reminder_id={}, app={}", r.reminder_id, r.app);
    try {
      if (r.app == "gmail")
        send_via_gmail(r.message);
      else if (r.app == "slack")
        send_via_slack(r.message);
      else  // a rule changed to an application no one delivers to: nothing was sent
        throw std::invalid_argument("지원하지 않는 서비스입니다.");
      update_reminder_status(r.reminder_id, "sent", std::nullopt);
      log::info("[REMINDER] Sent reminder {} via {}", r.reminder_id, r.app);
    } catch (const std::exception& e) {
      // An exception leaving this handler would end the loop and keep the remaining reminders from
      // being tried, so a failed status write is only logged.
      try {
        update_reminder_status(r.reminder_id, "failed", std::string(e.what()));
      } catch (const std::exception& db_error) {
        log::error("[REMINDER] Failed to record reminder {}: {}", r.reminder_id, db_error.what());
      }
      log::error("[REMINDER] Failed to send reminder {}: {}", r.reminder_id, e.what());
      log::error("Traceback (reminder {}): {}: {}", r.reminder_id, kind_of(e), e.what());
    }
  }
}

}  // namespace pemrox::reminder
