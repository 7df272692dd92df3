#pragma once
// The run pipeline: a run request for a stored workflow becomes a finished execution-log row.
// Run requests, the step loop, every step's child and the queue drain live on the event loop;
// starting and finishing a run go to the worker pool.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pyjson.hpp"
#include "http/request.hpp"
#include "notify/notify.hpp"

namespace pemrox::db {
class Connection;
}

namespace pemrox::engine {

class LiveRun;

// Everything the step loop needs about one run; the same run keeps its session, log row and
// start time across pauses.
struct RunContext {
  std::vector<std::string> commands;
  Json params = Json::object();  // the run parameters
  std::string session_id;
  std::string workflow_id;
  std::int64_t log_id = 0;
  std::string started_at;
  std::string worker_id;
  Json approval_points = Json::array();
  std::optional<int> resume_from_step;  // the approval point's index when resuming
  std::shared_ptr<LiveRun> live;        // its entry among the live runs (a stop reaches it there)
  // A run started by a run request: the workflow's name and its start notification were read
  // and stored with the claim (the notification's id; nothing when storing it failed).
  struct Start {
    std::string workflow_name;
    std::optional<std::int64_t> notification_id;
  };
  std::optional<Start> start;
};

// What finishing a run gave: its final status and the completion notification stored with the
// writes that follow the run event (its id; nothing when storing it failed).
struct FinishedRun {
  std::string status;  // "success" or "error"
  std::optional<std::int64_t> notification_id;
};

// Frees a worker slot without charging it (a pause, or a run that could not be started or
// finished); failures are logged.
void release_worker(const std::string& worker_id);

// Counts idle worker slots of this computer.
int count_free_local_workers();
int count_free_local_workers(db::Connection& c);

// _db_finish_workflow: writes the finished log row, releases and charges the worker and
// recomputes the statistics (one transaction), sends the run event, then stores the delivery
// mark, the reminders and the run's completion notification (one transaction; the caller pushes
// the notification). `output` is the last result, an error object, or nothing when no step ran;
// `output_text`, when given, is its exact text (a result with integers beyond 64 bits). A stopped
// run is "error" whatever its output.
FinishedRun _db_finish_workflow(const RunContext& run, const std::string& workflow_name,
                                const Json& records, const std::optional<Json>& output,
                                const std::optional<std::string>& output_text = std::nullopt,
                                bool stopped = false);

// The "workflow_complete" notification of a finished run ("success" or "error").
notify::Notification completion_note(const std::string& status, const std::string& workflow_id,
                                     const std::string& name);

// update_workflow_statistics: recomputes total runs, average duration and success rate of the
// workflow from its finished runs. Never fails; failures are logged.
void update_workflow_statistics(const std::string& workflow_id);

// notify_central_server: sends the run event; with `mark` set, an accepted event sets `saved` 1
// on the row of the data's log_id. Never fails; failures are logged.
void notify_central_server(const Json& log_data, bool mark = true);

// Lets the reminder rules queue their reminders for a finished run; a failure is logged and does
// not touch the run.
void create_reminders(const std::string& workflow_id, std::int64_t log_id,
                      const std::string& status);

// The workflow's display name, "Unknown" when the row is gone or cannot be read.
std::string workflow_name_or_unknown(const std::string& workflow_id);

// The run pipeline of this agent: its queue of pending run requests and the runs started from
// it, which tell the console through `connect_manager`. One is owned by the frame's services;
// the run and approval routes and the peers' catalogue reach it by reference. The queue is
// touched on the event loop only.
class Pipeline {
 public:
  explicit Pipeline(notify::ConnectManager& connect_manager) : connect_manager(connect_manager) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // handle_workflow_request: checks for a free local worker and starts the run; problems are
  // reported by notification only.
  boost::asio::awaitable<void> handle_workflow_request(std::string workflow_id,
                                                       http::BackgroundJobs jobs);

  // _db_handle_request: takes a worker, opens the log row, stores the start notification (all in
  // one transaction) and appends the step loop; false when no idle worker was found. Throws
  // HttpError 404 for an unknown workflow before anything is written.
  bool _db_handle_request(const std::string& workflow_id, http::BackgroundJobs jobs);

  // execute_workflow_in_background: the step loop.
  boost::asio::awaitable<void> execute_workflow_in_background(RunContext run,
                                                              http::BackgroundJobs jobs);

  // process_queue: takes one pending run request, if any, and handles it.
  boost::asio::awaitable<void> process_queue(http::BackgroundJobs jobs);

  notify::ConnectManager& connect_manager;

 private:
  // A notification stored on the worker pool, to be pushed on the event loop.
  struct StoredNote {
    notify::Notification note;
    std::optional<std::int64_t> id;
  };
  // The blocking part of a run request: the free-slot count, then the start; the refusal's
  // notification when there was no slot to take.
  std::optional<StoredNote> start_or_refuse(const std::string& workflow_id,
                                            http::BackgroundJobs jobs);

  std::deque<Json> task_queue;  // pending run requests
};

}  // namespace pemrox::engine
