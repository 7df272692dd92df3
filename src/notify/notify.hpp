#pragma once
// Notifications: stored first, then pushed to the console on the core socket ("/ws/core").
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/pyjson.hpp"
#include "http/router.hpp"

namespace pemrox::db {
class Connection;
}

namespace pemrox::notify {

struct Notification {
  std::string message;
  std::string type = "info";  // "info", "success", "warning" or "error"
  std::optional<std::string> action_type;
  std::optional<std::string> action_target;
};

// Inserts the row and answers its id; failures are logged and give nothing.
std::optional<std::int64_t> save_notification_to_db(const Notification& n);
// The same on the caller's connection, inside its transaction: the row commits with the caller's
// other writes, and a failing insert leaves those in place (logged, gives nothing). The caller
// pushes it (ConnectManager::push_stored) once it has committed.
std::optional<std::int64_t> save_notification_to_db(db::Connection& c, const Notification& n);

// The core socket slot (the most recently accepted "/ws/core" connection) and what is sent on
// it. One is owned by the frame's services; the run pipeline and the downloads are given a
// reference. Members run on the event loop unless they say otherwise.
class ConnectManager {
 public:
  ConnectManager() = default;
  ConnectManager(const ConnectManager&) = delete;
  ConnectManager& operator=(const ConnectManager&) = delete;

  // Stores the notification and pushes it when a console is connected.
  boost::asio::awaitable<void> send_notification(Notification n);
  // The same from any other thread: handed to the event loop and waited for.
  void send_notification_and_wait(Notification n);
  // Pushes a notification whose row has committed (`id`; nothing when storing it failed, and
  // then nothing is pushed) when a console is connected.
  boost::asio::awaitable<void> push_stored(Notification n, std::optional<std::int64_t> id);

  // Pushes a message that is not stored (download progress) when a console is connected; false
  // when there is none or the send failed.
  boost::asio::awaitable<bool> push_core_message(Json message);

  // Whether a console holds the slot.
  bool has_console() const { return websocket_core != nullptr; }

  // The "/ws/core" handler: takes the slot, delivers the stored notifications (oldest first,
  // then deletes what was sent) and answers the console's messages until it disconnects; then
  // leaves the slot if it still holds it (a newer console that took it keeps it).
  boost::asio::awaitable<void> serve_core_socket(http::WebSocket& ws, http::Request& req);

 private:
  boost::asio::awaitable<bool> push_to(http::WebSocket& ws, std::string text);
  boost::asio::awaitable<void> wait_for_pushes(const http::WebSocket& ws);
  boost::asio::awaitable<void> serve_core(http::WebSocket& ws);

  http::WebSocket* websocket_core = nullptr;
  // Pushes still being written, per connection. A connection's handler waits for its pushes
  // before it returns, because the session is destroyed right after.
  std::map<const http::WebSocket*, int> pushes_in_flight;
};

// Under "/notification": the listing, one deletion and the deletion of all.
void add_notification_routes(http::Routes routes);
// Under "/ws/core": the core socket, served by `connect_manager`.
void add_core_socket_route(http::Routes routes, ConnectManager& connect_manager);
// Under "/workflow/notification": the console's notification list and read marks.
void add_workflow_routes(http::Routes routes);

}  // namespace pemrox::notify
