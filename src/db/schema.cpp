#include "db/schema.hpp"

#include "core/log.hpp"
#include "db/db.hpp"

namespace pemrox::db {
namespace {

struct Table {
  const char* create;
  const char* ready_line;
};

// Column order, declared types and defaults are part of the file format: readers take rows by
// position, and files made by older builds keep their layout.
constexpr Table kTables[] = {
    {R"(CREATE TABLE IF NOT EXISTS workflow (
    workflow_id TEXT PRIMARY KEY,
    type TEXT NOT NULL,
    name TEXT NOT NULL,
    "desc" TEXT,
    scripts TEXT NOT NULL,
    tag TEXT,
    params TEXT,
    schedule_id INTEGER,
    avg_runtime REAL DEFAULT 0,
    success_rate REAL DEFAULT 0,
    total_runs INTEGER DEFAULT 0,
    last_runtime TEXT,
    approval_points TEXT
))",
     "READY >> 워크플로우 DB 준비 완료"},
    {R"(CREATE TABLE IF NOT EXISTS approval (
    approval_id INTEGER PRIMARY KEY AUTOINCREMENT,
    log_id INTEGER,
    workflow_id TEXT,
    step_index INTEGER,
    step_name TEXT,
    status TEXT DEFAULT 'pending', -- pending/approved/rejected
    title TEXT,
    description TEXT,
    intermediate_data TEXT, -- intermediate result saved as JSON
    created_at TEXT,
    responded_at TEXT
))",
     "READY >> 휴먼인더루프 DB 준비 완료"},
    {R"(CREATE TABLE IF NOT EXISTS log (
    log_id INTEGER PRIMARY KEY AUTOINCREMENT,
    worker_id TEXT,
    workflow_id TEXT,
    session_id TEXT,
    started_at TEXT,
    finished_at TEXT,
    duration_ms INTEGER,
    status TEXT,
    contents TEXT,
    output TEXT,
    saved INTEGER DEFAULT 0
))",
     "READY >> 로그 DB 준비 완료"},
    {R"(CREATE TABLE IF NOT EXISTS schedule (
    schedule_id INTEGER PRIMARY KEY AUTOINCREMENT,
    workflow_id TEXT NOT NULL,
    is_active INTEGER DEFAULT 1,
    is_recover INTEGER DEFAULT 0,
    frequency TEXT NOT NULL, -- daily, weekly, monthly, custom
    run_hour INTEGER,
    run_minute INTEGER,
    cron_expr TEXT,
    day_of_week TEXT,
    day_of_month INTEGER,
    run_count INTEGER DEFAULT 0,
    last_run TIMESTAMP,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))",
     "READY >> 스케줄 DB 준비 완료"},
    {R"(CREATE TABLE IF NOT EXISTS worker (
    worker_id TEXT PRIMARY KEY,
    type TEXT,
    name TEXT,
    user_id INTEGER,
    team_id INTEGER,
    is_locked INTEGER,
    lock_session TEXT,
    lock_datetime TIMESTAMP,
    is_allocate INTEGER,
    allocate_user_id INTEGER,
    is_active INTEGER,
    time_used INTEGER,
    time_limit INTEGER,
    last_run_datetime TIMESTAMP
))",
     "READY >> 워커 DB 준비 완료"},
    {R"(CREATE TABLE IF NOT EXISTS notification (
    notification_id INTEGER PRIMARY KEY AUTOINCREMENT,
    type TEXT,
    message TEXT,
    action_type TEXT,
    action_target TEXT,
    created_at TIMESTAMP DEFAULT (datetime('now', 'localtime')),
    is_read INTEGER DEFAULT 0,
    read_at TEXT
))",
     "READY >> 알림 DB 준비 완료"},
    {R"(CREATE TABLE IF NOT EXISTS reminder_rule (
    rule_id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    is_active INTEGER DEFAULT 1,
    trigger_on TEXT NOT NULL,
    app TEXT NOT NULL,
    delay_minutes INTEGER NOT NULL,
    message_template TEXT,
    created_at TIMESTAMP DEFAULT (datetime('now', 'localtime')),
    updated_at TIMESTAMP DEFAULT (datetime('now', 'localtime'))
))",
     "READY >> 알림 규칙 DB 준비 완료"},
    {R"(CREATE TABLE IF NOT EXISTS reminder (
    reminder_id INTEGER PRIMARY KEY AUTOINCREMENT,
    rule_id INTEGER NOT NULL,
    workflow_id TEXT NOT NULL,
    log_id INTEGER,
    app TEXT NOT NULL,
    message TEXT NOT NULL,
    scheduled_at TIMESTAMP NOT NULL,
    sent_at TIMESTAMP,
    status TEXT DEFAULT 'pending',
    error_message TEXT,
    created_at TIMESTAMP DEFAULT (datetime('now', 'localtime'))
))",
     "READY >> 리마인더 DB 준비 완료"},
};

// Read paths of the log queries and the dashboard over a large log: time ranges of started_at
// (with the workflow for the join), time ranges per workflow for the count series, and the
// success durations. They change no answer.
constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS log_started_at ON log (started_at, workflow_id)",
    "CREATE INDEX IF NOT EXISTS log_workflow_started ON log (workflow_id, started_at)",
    "CREATE INDEX IF NOT EXISTS log_status_duration ON log (status, duration_ms)",
};

}  // namespace

void init_db() {
  Connection c;
  c.exec("BEGIN");
  for (const Table& t : kTables) {
    c.exec(t.create);
    log::info("{}", t.ready_line);
  }
  // A log table of an older layout may lack a column; it is then read without the index.
  for (const char* index : kIndexes) {
    try {
      c.exec(index);
    } catch (const Error& e) {
      log::warning("log index not created: {}", e.what());
    }
  }
  c.exec("COMMIT");
  log::info("READY >> DB 적용 완료");
}

void db_log_check() {
  Connection c;
  Transaction tx(c);
  c.run("UPDATE log SET status = 'error', output = ? WHERE status = 'run'",
        R"({"type": "message", "message": "로컬 서버가 중단되었습니다."})");
  // Every run lives inside the agent, so none holds a slot any more.
  c.run("UPDATE worker SET is_locked = 0, lock_session = NULL WHERE is_locked != 0");
  tx.commit();
}

}  // namespace pemrox::db
