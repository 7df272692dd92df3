// The notification endpoints: a plain set on the application and a set with read marks under the
// workflow router.
#include "core/clock.hpp"
#include "db/db.hpp"
#include "notify/notify.hpp"

namespace pemrox::notify {
namespace {

// The id breaks ties between rows with the same created_at; without it their order would be open,
// and LIMIT/OFFSET pages could repeat or miss a row. The leading space matters, as the text is
// appended straight after a table name or a condition.
constexpr const char* kNewestFirst = " ORDER BY created_at DESC, notification_id DESC";

// Counts the whole table, whatever page is asked for. COUNT(*) yields one row even for an empty
// table, so the result is used without a check for a missing row.
std::int64_t total_count(db::Connection& c) {
  return c.one("SELECT COUNT(*) AS n FROM notification")->at("n").get<std::int64_t>();
}

// Builds the SELECT around the column list, which goes into the SQL text as it stands; callers
// therefore pass one of the two constants below. Limit and offset are bound as parameters: limit
// 20 with offset 40 gives rows 41 to 60 in newest-first order.
Json page(db::Connection& c, const char* columns, std::int64_t limit, std::int64_t offset) {
  return c.all(
      std::string("SELECT ") + columns + " FROM notification" + kNewestFirst + " LIMIT ? OFFSET ?",
      limit, offset);
}

// The columns for lists without read marks. notification_row(false) describes the same six, so a
// change here needs one there.
constexpr const char* kSix =
    "notification_id, type, message, action_type, action_target, created_at";
// The six columns plus the read marks, described by notification_row(true).
constexpr const char* kEight =
    "notification_id, type, message, action_type, action_target, created_at, is_read, read_at";

// One page of the table, newest first, with the table's row count.
struct Page {
  Json data;
  // Rows in `data`, which is below the limit when the table runs out.
  std::size_t count;
  std::int64_t total_count;
};

// Shared by the two paged lists, which differ in their columns and default limit. With 45 rows,
// limit 20 and offset 40, count is 5 and total_count 45; an offset past the end gives an empty
// page, count 0 and still the full total.
Page read_page(http::Request& req, const char* columns, std::int64_t default_limit) {
  const auto limit = req.query_int("limit", default_limit);
  const auto offset = req.query_int("offset", 0);
  db::Connection c;
  Json data = page(c, columns, limit, offset);
  // Taken before the move below, which may leave `data` empty.
  const auto count = data.size();
  return Page{std::move(data), count, total_count(c)};
}

http::Response get_notifications(http::Request& req) {
  Page p = read_page(req, kSix, 20);
  return Json{{"status", true},
              {"data", std::move(p.data)},
              {"total_count", p.total_count},
              {"count", p.count}};
}

// Tells a missing id from a deleted one by the number of rows the DELETE changed. A missing id is
// an ordinary answer with status false here, where delete_workflow_notification throws a 404.
http::Response delete_notification(http::Request& req) {
  const auto id = req.path_int("notification_id");
  db::Connection c;
  if (c.run("DELETE FROM notification WHERE notification_id = ?", id) == 0)
    return Json{{"status", false}, {"message", "Notification not found"}};
  return Json{{"status", true}, {"message", "Notification deleted"}};
}

// Empties the table without looking at read marks. On an empty table it still answers status true,
// with "0 notifications deleted".
http::Response delete_all_notifications(http::Request&) {
  db::Connection c;
  const int deleted = c.run("DELETE FROM notification");
  return Json{{"status", true}, {"message", fmt::format("{} notifications deleted", deleted)}};
}

// Sends every unread row at once, without paging. The read marks are left out because the
// condition already fixes is_read at 0; count is thus the number of all unread rows.
http::Response get_unread_notifications(http::Request&) {
  db::Connection c;
  Json data =
      c.all(std::string("SELECT ") + kSix + " FROM notification WHERE is_read = 0" + kNewestFirst);
  const auto count = data.size();
  return Json{{"status", true}, {"data", std::move(data)}, {"count", count}};
}

http::Response get_all_notifications(http::Request& req) {
  Page p = read_page(req, kEight, 50);
  return Json{{"status", true},
              {"data", std::move(p.data)},
              {"count", p.count},
              {"total_count", p.total_count}};
}

// Looks the row up before updating it, to tell three cases apart: no such id is a 404, a row
// already read is answered as a success, and an unread one is marked.
http::Response mark_notification_read(http::Request& req) {
  const auto id = req.path_int("notification_id");
  db::Connection c;
  auto row = c.one("SELECT is_read FROM notification WHERE notification_id = ?", id);
  if (!row) throw http::HttpError(404, "Notification not found");
  // Returns ahead of the UPDATE so that read_at keeps the time of the first reading. This answer
  // carries no notification_id, unlike the one below.
  if ((*row)["is_read"] == 1) return Json{{"status", true}, {"message", "Already marked as read"}};
  c.run("UPDATE notification SET is_read = 1, read_at = ? WHERE notification_id = ?",
        core::get_kst_now(), id);
  return Json{
      {"status", true}, {"message", "Notification marked as read"}, {"notification_id", id}};
}

// The condition leaves rows already read alone, so their read_at stays. With 3 unread rows among
// 10, count is 3, the three share one timestamp, and a repeated call answers 0.
http::Response mark_all_notifications_read(http::Request&) {
  db::Connection c;
  const int changed = c.run("UPDATE notification SET is_read = 1, read_at = ? WHERE is_read = 0",
                            core::get_kst_now());
  return Json{{"status", true},
              {"message", fmt::format("Marked {} notifications as read", changed)},
              {"count", changed}};
}

// Runs the same DELETE as delete_notification, but reports a missing id as HTTP 404 and repeats
// the id on success.
http::Response delete_workflow_notification(http::Request& req) {
  const auto id = req.path_int("notification_id");
  db::Connection c;
  if (c.run("DELETE FROM notification WHERE notification_id = ?", id) == 0)
    throw http::HttpError(404, "Notification not found");
  return Json{{"status", true}, {"message", "Notification deleted"}, {"notification_id", id}};
}

namespace doc = http::doc;

// A notification row as listed; `is_read` and `read_at` only in the lists that carry read marks.
Json notification_row(bool read_marks) {
  Json row = doc::row(
      {{"notification_id", doc::integer()},
       {"type", doc::nullable(doc::string("info, success, warning or error"))},
       {"message", doc::nullable(doc::string())},
       {"action_type", doc::nullable(doc::string("workflow_start, workflow_complete, ..."))},
       {"action_target", doc::nullable(doc::string())},
       {"created_at", doc::nullable(doc::string("Korean time, %Y-%m-%d %H:%M:%S"))}});
  // Each read mark goes into both the properties and the required list, since the lists that
  // select kEight send both keys in every row, with null where no value is stored.
  if (read_marks) {
    row["properties"]["is_read"] = doc::nullable(doc::integer("1 once read, else 0"));
    row["properties"]["read_at"] = doc::nullable(doc::string());
    row["required"].push_back("is_read");
    row["required"].push_back("read_at");
  }
  return row;
}

// Describes the answer of the two paged lists. `read_marks` has to agree with the columns the
// handler reads: false for kSix, true for kEight.
Json notification_page(bool read_marks) {
  return doc::status_answer({{"data", doc::array(notification_row(read_marks))},
                             {"total_count", doc::integer("rows in the table")},
                             {"count", doc::integer("rows in this page")}},
                            {"data", "total_count", "count"});
}

// Shared by the three routes with this placeholder. The name must equal both the one in the
// route's path and the one the handlers give to path_int.
http::Param notification_id() { return doc::path_int("notification_id", "the notification's id"); }

}  // namespace

// Registers the plain set. The two DELETE routes differ only in the id: without one, the whole
// table is emptied.
void add_notification_routes(http::Routes r) {
  r.get("", get_notifications,
        {.summary = "List notifications",
         .description = "One page of the stored notifications, newest first.",
         .params = {doc::query_int("limit", 20, "rows per page"),
                    doc::query_int("offset", 0, "rows skipped")},
         .answer = notification_page(false)})
      .del("/{notification_id}", delete_notification,
           {.summary = "Delete a notification",
            .description = "Deletes one notification; status false when there is none by the id.",
            .params = {notification_id()},
            .answer = doc::message_answer()})
      .del("", delete_all_notifications,
           {.summary = "Delete every notification",
            .description = "Deletes every stored notification; the message says how many.",
            .answer = doc::message_answer()});
}

// The handler keeps a reference to `connect_manager`, not a copy, so the manager must outlive the
// routes and every socket they serve.
void add_core_socket_route(http::Routes r, ConnectManager& connect_manager) {
  r.websocket(
      "",
      [&connect_manager](http::WebSocket& ws, http::Request& req) {
        return connect_manager.serve_core_socket(ws, req);
      },
      {.summary = "The console's notification socket.",
       .description =
           "The core socket: the most recent connection holds the one slot, and every push goes "
           "to it. On connecting, the stored notifications are sent oldest first and then "
           "removed from the table; after that each new notification is pushed as it is stored.\n"
           "\n"
           "Agent to console, one JSON text message each:\n"
           "- notification: `{\"type\": \"notification\", \"notification_id\", "
           "\"notification_type\" (info, success, warning, error), \"message\", "
           "\"action_type\", \"action_target\", \"created_at\"}` (action type and target "
           "text or null; created_at Korean time).\n"
           "- download progress of POST /download: `{\"type\": \"workflow_download\", ...}`, "
           "not stored.\n"
           "- `{\"status\": false, \"message\": \"Unknown action\"}`: the answer to any "
           "console message but a ping.\n\n"
           "Console to agent: `{\"type\": \"ping\"}`, accepted without an answer."});
}

// Registers the set with read marks. Its documented answers follow the handlers: notification_id
// is not listed as required for marking one read, because the "Already marked as read" answer
// omits it.
void add_workflow_routes(http::Routes r) {
  r.get("/unread", get_unread_notifications,
        {.summary = "List unread notifications",
         .description = "Every notification not yet marked read, newest first.",
         .answer = doc::status_answer(
             {{"data", doc::array(notification_row(false))}, {"count", doc::integer()}},
             {"data", "count"})})
      .get("/all", get_all_notifications,
           {.summary = "List notifications with their read marks",
            .description = "One page of the notifications, newest first, with is_read and "
                           "read_at.",
            .params = {doc::query_int("limit", 50, "rows per page"),
                       doc::query_int("offset", 0, "rows skipped")},
            .answer = notification_page(true)})
      .post("/{notification_id}/read", mark_notification_read,
            {.summary = "Mark a notification read",
             .description = "Marks one notification read at the current Korean time.",
             .params = {notification_id()},
             .answer = doc::message_answer({{"notification_id", doc::integer()}}),
             .answers = {{404, "No notification by the id: detail \"Notification not found\"."}}})
      .post("/read-all", mark_all_notifications_read,
            {.summary = "Mark every notification read",
             .description = "Marks every unread notification read; count says how many.",
             .answer = doc::message_answer({{"count", doc::integer()}}, {"count"})})
      .del("/{notification_id}", delete_workflow_notification,
           {.summary = "Delete a notification, or answer 404",
            .description = "Deletes one notification and names it in the answer; HTTP 404 "
                           "when there is none by the id (DELETE /notification/{notification_id} "
                           "answers status false instead).",
            .params = {notification_id()},
            .answer =
                doc::message_answer({{"notification_id", doc::integer()}}, {"notification_id"}),
            .answers = {{404, "No notification by the id: detail \"Notification not found\"."}}});
}

}  // namespace pemrox::notify
