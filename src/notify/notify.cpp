/*
 * Stores each notification as a database row before trying to push it to the one console holding
 * the socket slot, so a missing or broken connection loses no stored notification. A new
 * connection takes the slot first, then receives the stored backlog, whose delivered rows are
 * deleted, and then has its messages answered. A live push leaves its row in place. The slot and
 * the push counts have no lock: they are used on the event loop only, while database work goes
 * through run_blocking.
 */
#include "notify/notify.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "db/db.hpp"
#include "http/runtime.hpp"

namespace pemrox::notify {

namespace asio = boost::asio;

namespace {

std::string compact(const Json& v) {
  // Compact output with non-ASCII text left unescaped. The replace handler substitutes invalid
  // UTF-8 bytes, where the default handler would throw and lose the message.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The row's own type moves to notification_type, because "type" tells the console what kind of
// message this is.
Json pushed_message(const Json& row, const std::string& created_at) {
  return Json{{"type", "notification"},
              {"notification_id", row["notification_id"]},
              {"notification_type", row["type"]},
              {"message", row["message"]},
              {"action_type", row["action_type"]},
              {"action_target", row["action_target"]},
              {"created_at", created_at}};
}

// Kept out of the coroutines: g++ 12 mishandles string-literal arrays inside coroutine frames.
void log_delivered(std::size_t count) { log::info("미읽은 알림 {}개 전송 및 삭제 완료", count); }
void log_delivery_failed() {
  log::error("Core WebSocket dropped while stored notifications were delivered (they stay stored)");
}
// A created_at that is not a string, such as NULL, is sent as an empty string.
std::string stored_message_text(const Json& row) {
  const Json& at = row["created_at"];
  return compact(pushed_message(row, at.is_string() ? at.get<std::string>() : std::string()));
}
std::string unknown_action_text() {
  return compact(Json{{"status", false}, {"message", "Unknown action"}});
}
// Builds an object with the table's column names so that live and stored messages share
// pushed_message. The time is read anew here, so it can differ slightly from the one insert_row
// stored.
std::string live_message_text(const Notification& n, std::int64_t id) {
  Json row{{"notification_id", id},
           {"type", n.type},
           {"message", n.message},
           {"action_type", n.action_type ? Json(*n.action_type) : Json()},
           {"action_target", n.action_target ? Json(*n.action_target) : Json()}};
  return compact(pushed_message(row, core::get_kst_now()));
}

// Counts one push to `ws` in `pushes` for as long as it is written.
struct PushInFlight {
  PushInFlight(std::map<const http::WebSocket*, int>& pushes, const http::WebSocket* ws)
      : pushes(pushes), ws(ws) {
    ++pushes[ws];
  }
  ~PushInFlight() {
    // The entry has to go at zero, since wait_for_pushes tests for the key and not for its count.
    // Two overlapping pushes count 1, 2, 1, and then the key is erased.
    if (--pushes[ws] == 0) pushes.erase(ws);
  }
  // A copy would lower the count a second time for a single push.
  PushInFlight(const PushInFlight&) = delete;
  PushInFlight& operator=(const PushInFlight&) = delete;
  std::map<const http::WebSocket*, int>& pushes;
  const http::WebSocket* ws;
};

}  // namespace

// Pushes one message; a console that does not take it (gone, or stalled beyond the write
// time-out, which drops its session) leaves the slot at once, so no later caller waits on it.
asio::awaitable<bool> ConnectManager::push_to(http::WebSocket& ws, std::string text) {
  // Lives in the coroutine frame, so the count holds across the suspended send and drops on every
  // way out, exceptions included.
  PushInFlight pushing(pushes_in_flight, &ws);
  if (co_await ws.send(std::move(text))) co_return true;
  // A newer console may have taken the slot while the send was suspended, so it is cleared only if
  // it still points here.
  if (websocket_core == &ws) websocket_core = nullptr;
  co_return false;
}

// Polls every 5 ms. The timer wait yields the event loop, which the remaining pushes need in order
// to finish.
asio::awaitable<void> ConnectManager::wait_for_pushes(const http::WebSocket& ws) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (pushes_in_flight.count(&ws)) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

namespace {

std::int64_t insert_row(db::Connection& c, const Notification& n) {
  c.run(
      "INSERT INTO notification (type, message, action_type, action_target, created_at, is_read) "
      "VALUES (?, ?, ?, ?, ?, 0)",
      n.type, n.message, n.action_type, n.action_target, core::get_kst_now());
  return c.last_insert_id();
}

}  // namespace

std::optional<std::int64_t> save_notification_to_db(db::Connection& c, const Notification& n) {
  try {
    // If the insert throws, release() is skipped and only this savepoint's work is undone.
    db::Savepoint part(c);
    const std::int64_t id = insert_row(c, n);
    part.release();
    return id;
  } catch (const std::exception& e) {
    log::error("알림 DB 저장 실패: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::int64_t> save_notification_to_db(const Notification& n) {
  try {
    db::Connection c;
    return insert_row(c, n);
  } catch (const std::exception& e) {
    log::error("알림 DB 저장 실패: {}", e.what());
    return std::nullopt;
  }
}

asio::awaitable<void> ConnectManager::send_notification(Notification n) {
  // Capturing `n` by reference works because this frame stays suspended until the blocking call is
  // done; `n` is moved only afterwards.
  auto id = co_await http::run_blocking([&] { return save_notification_to_db(n); });
  co_await push_stored(std::move(n), id);
}

asio::awaitable<void> ConnectManager::push_stored(Notification n, std::optional<std::int64_t> id) {
  if (!id) co_return;
  log::info("알림 DB 저장 성공: notification_id={}, message={}", *id, n.message);
  http::WebSocket* ws = websocket_core;
  if (!ws) {
    log::warning("WebSocket 연결 없음 (알림은 DB에 저장됨): notification_id={}", *id);
    co_return;
  }
  std::string text = live_message_text(n, *id);
  if (co_await push_to(*ws, std::move(text)))
    log::info("알림 전송 성공: notification_id={}", *id);
  else
    log::error("알림 WebSocket 전송 실패 (알림은 DB에 저장됨): {}", "the connection is closed");
}

// Must not be called on the event loop thread, which would then block waiting for work that only
// it can run.
void ConnectManager::send_notification_and_wait(Notification n) {
  // Bounded: a loop that has stopped (the agent's stop) never runs the delivery, and the worker
  // pool's join must not wait for it.
  constexpr auto kDeliveryWait = std::chrono::seconds(30);
  try {
    http::run_on_loop_and_wait<bool>(
        [this, n = std::move(n)]() -> asio::awaitable<bool> {
          co_await send_notification(n);
          co_return true;
        },
        true, kDeliveryWait);
  } catch (const std::runtime_error& e) {
    log::error("A notification was not delivered: {}", e.what());
  }
}

asio::awaitable<bool> ConnectManager::push_core_message(Json message) {
  http::WebSocket* ws = websocket_core;
  if (!ws) co_return false;
  std::string text = compact(message);
  co_return co_await push_to(*ws, std::move(text));
}

// Delivers the stored notifications, then answers the console until it disconnects.
asio::awaitable<void> ConnectManager::serve_core(http::WebSocket& ws) {
  auto stored = co_await http::run_blocking([] {
    db::Connection c;
    return c.all(
        "SELECT notification_id, type, message, action_type, action_target, created_at "
        "FROM notification ORDER BY created_at ASC, notification_id ASC");
  });
  // Only ids whose send succeeded are collected. If the third of five fails, the first two are
  // deleted and three stay for the next connection.
  std::vector<std::int64_t> sent;
  for (const Json& row : stored) {
    std::string text = stored_message_text(row);
    if (!co_await push_to(ws, std::move(text))) {
      log_delivery_failed();
      break;
    }
    sent.push_back(row["notification_id"].get<std::int64_t>());
  }
  if (!sent.empty()) {
    co_await http::run_blocking([&] {
      db::Connection c;
      db::Transaction tx(c);
      // Deleting by id spares rows that were stored while the backlog was being sent.
      for (auto id : sent) c.run("DELETE FROM notification WHERE notification_id = ?", id);
      tx.commit();
    });
    log_delivered(sent.size());
  }
  for (;;) {
    std::optional<std::string> text = co_await ws.receive();
    if (!text) break;
    auto message = core::try_parse_json(*text);
    // A ping gets no answer. The is_object test comes first because value() throws on other JSON
    // types.
    if (message && message->is_object() && message->value("type", Json()) == "ping") continue;
    std::string answer = unknown_action_text();
    co_await ws.send(std::move(answer));
  }
}

asio::awaitable<void> ConnectManager::serve_core_socket(http::WebSocket& ws, http::Request&) {
  // Taken before the backlog is read, so a notification committed after that query finds the slot
  // filled and is pushed live.
  websocket_core = &ws;
  // Whatever ends the connection, also a failing database, it leaves the slot.
  std::exception_ptr failure;
  try {
    co_await serve_core(ws);
  } catch (...) {
    // Kept for later because a catch block cannot co_await, and the pushes must be waited for
    // first.
    failure = std::current_exception();
  }
  log::console("Core WebSocket disconnected");
  // Only the slot this connection holds: a newer console that took it keeps it.
  if (websocket_core == &ws) websocket_core = nullptr;
  // Follows the clearing of the slot, so no new push can start on `ws` while the running ones
  // drain.
  co_await wait_for_pushes(ws);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pemrox::notify
