// The "workflow_download" progress events. The core socket belongs to the event loop, so the
// download's worker thread hands every event over and waits until it has been sent: the console
// sees them in step order.

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/pyvalue.hpp"
#include "download/task.hpp"
#include "http/runtime.hpp"
#include "notify/notify.hpp"

namespace pemrox::download {
namespace {

namespace asio = boost::asio;

// How long a worker waits for the event loop to take one event.
constexpr std::chrono::seconds kHandOverWait{30};

enum class Delivery { no_console, sent, failed };

// On the event loop: the slot is looked at and used there only.
asio::awaitable<Delivery> deliver(notify::ConnectManager& connect_manager, Json event) {
  if (!connect_manager.has_console()) co_return Delivery::no_console;
  const bool sent = co_await connect_manager.push_core_message(std::move(event));
  co_return sent ? Delivery::sent : Delivery::failed;
}

Json progress_event(const Json& workflow_id, const Json& workflow_name, std::string_view status,
                    std::string_view message) {
  Json event = Json::object();
  event["type"] = "workflow_download";
  event["workflow_id"] = workflow_id;
  event["workflow_name"] = workflow_name;
  event["status"] = status;
  event["message"] = message;
  event["timestamp"] = core::get_kst_now();
  return event;
}

// Waiting on the loop itself would stall the loop that has to send it: there it counts as sent.
Delivery hand_over(notify::ConnectManager& connect_manager, Json event) {
  return http::run_on_loop_and_wait<Delivery>(
      [&connect_manager, event = std::move(event)]() { return deliver(connect_manager, event); },
      Delivery::sent, kHandOverWait);
}

}  // namespace

void send_download_notification(notify::ConnectManager& connect_manager, const Json& workflow_id,
                                const Json& workflow_name, std::string_view status,
                                std::string_view message) {
  try {
    const std::string id = core::python_str(workflow_id);
    switch (
        hand_over(connect_manager, progress_event(workflow_id, workflow_name, status, message))) {
      case Delivery::no_console:
        log::warning("[DOWNLOAD] WebSocket 연결 없음: workflow_id={}, status={}", id, status);
        break;
      case Delivery::sent:
        log::info("[DOWNLOAD] 알림 전송 성공: workflow_id={}, status={}", id, status);
        break;
      case Delivery::failed:
        log::error("[DOWNLOAD] WebSocket 알림 전송 실패: {}", "the connection is closed");
        break;
    }
  } catch (const std::exception& e) {
    log::error("[DOWNLOAD] WebSocket 알림 전송 실패: {}", e.what());
  }
}

}  // namespace pemrox::download
