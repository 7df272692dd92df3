#pragma once
// Notifications: stored first, then pushed to the console on the core socket ("/ws/core").
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "core/pyjson.hpp"
#include "http/router.hpp"

namespace pemrox::notify {

struct Notification {
  std::string message;
  std::string type = "info";  // "info", "success", "warning" or "error"
  std::optional<std::string> action_type;
  std::optional<std::string> action_target;
};

// The core socket slot: the most recently accepted "/ws/core" connection, touched on the event
// loop only.
struct ConnectManager {
  http::WebSocket* websocket_core = nullptr;
};
extern ConnectManager connect_manager;

// Inserts the row and answers its id; failures are logged and give nothing.
std::optional<std::int64_t> save_notification_to_db(const Notification& n);

// Stores the notification and pushes it when a console is connected. On the event loop.
boost::asio::awaitable<void> send_notification(Notification n);
// The same from any other thread: handed to the event loop and waited for.
void send_notification_and_wait(Notification n);

// Pushes a message that is not stored (download progress) when a console is connected; false when
// there is none or the send failed. On the event loop.
boost::asio::awaitable<bool> push_core_message(Json message);

// "/ws/core": delivers the stored notifications (oldest first, then deletes what was sent) and
// answers the console's messages until it disconnects.
boost::asio::awaitable<void> websocket_core(http::WebSocket& ws, http::Request& req);

// Under "/notification": the listing, one deletion and the deletion of all.
void add_notification_routes(http::Routes routes);
// Under "/ws/core": the core socket.
void add_core_socket_route(http::Routes routes);
// Under "/workflow/notification": the console's notification list and read marks.
void add_workflow_routes(http::Routes routes);

}  // namespace pemrox::notify
