#include "platform/stop_request.hpp"

#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/windows/text.hpp"
#include "platform/windows/window.hpp"

// Windows asks a program to stop in two ways that reach it on threads of the system's or of its
// own: a console control event (Ctrl+C, Ctrl+Break, the console closed, log-off, shut-down), on a
// thread the system starts in the process; and window messages to its top-level windows (WM_CLOSE
// from `taskkill` without /F, WM_QUERYENDSESSION and WM_ENDSESSION at log-off and shut-down),
// here to a hidden window served by a thread of this class. Both post the request to the event
// loop, which alone keeps the requests and the waiting handler.
namespace pemrox::platform {

namespace asio = boost::asio;

namespace {

constexpr UINT kQuit = WM_APP + 1;  // ends the window's thread
// How long an answer that the system follows with the end of the process holds the process up
// at most: longer than the orderly stop takes, and the system ends the process at its own limit
// anyway (5 s for a closed console, the session's end after its own wait).
constexpr DWORD kEndWaitMs = 30'000;

struct Requests : std::enable_shared_from_this<Requests> {
  explicit Requests(asio::any_io_executor loop) : executor(std::move(loop)) {}
  ~Requests() {
    if (gone) ::CloseHandle(gone);
  }
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // From any thread: one request, handed to the event loop.
  void request() {
    asio::post(executor, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      ++self->kept;
      self->hand_over();
    });
  }
  // On the event loop.
  void hand_over() {
    if (kept == 0 || !on_stop) return;
    --kept;
    auto run = std::move(on_stop);
    on_stop = nullptr;
    run();
  }
  // A request the system follows with the end of the process: the answer waits for the orderly
  // stop to end the process, or for the listening to end.
  void request_and_hold() {
    request();
    ::WaitForSingleObject(gone, kEndWaitMs);
  }

  asio::any_io_executor executor;
  std::function<void()> on_stop;                                // on the event loop
  unsigned kept = 0;                                            // on the event loop
  HANDLE gone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set when the listening ends
  HWND window = nullptr;
  std::thread window_thread;
};

std::mutex current_mutex;
std::shared_ptr<Requests> current;  // under current_mutex

std::shared_ptr<Requests> current_requests() {
  std::lock_guard lock(current_mutex);
  return current;
}

BOOL WINAPI on_console_event(DWORD event) {
  auto impl = current_requests();
  if (!impl) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      impl->request();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      impl->request_and_hold();
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_CLOSE:
      if (auto impl = current_requests()) impl->request();
      return 0;  // the window stays until the agent has stopped
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (w)
        if (auto impl = current_requests()) impl->request_and_hold();
      return 0;
    default:
      return windows::end_message(window, message, w, l, kQuit);
  }
}

// The window's thread: makes the window, tells `made`, serves its messages until kQuit. A
// top-level window (not a message-only one): taskkill and the session's end reach only those.
void serve_window(std::promise<std::pair<HWND, DWORD>> made) {
  const std::wstring name = windows::wide(kStopWindowClass);
  HWND window = windows::make_hidden_window(name.c_str(), on_message, nullptr);
  made.set_value({window, window ? 0 : ::GetLastError()});
  if (window) windows::serve_messages();
}

}  // namespace

struct StopRequests::Impl {
  std::shared_ptr<Requests> requests;
  std::string unheard;
};

StopRequests::StopRequests(asio::any_io_executor loop)
    : impl_(std::make_shared<Impl>(Impl{std::make_shared<Requests>(std::move(loop))})) {
  Requests& r = *impl_->requests;
  if (!r.gone) throw std::runtime_error("cannot make the stop requests' event");
  {
    std::lock_guard lock(current_mutex);
    if (current) throw std::logic_error("stop requests are already listened for");
    current = impl_->requests;
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  std::promise<std::pair<HWND, DWORD>> made;
  auto window = made.get_future();
  r.window_thread = std::thread(serve_window, std::move(made));
  // Without the window taskkill cannot ask; the console's events still reach the agent.
  const auto [handle, error] = window.get();
  r.window = handle;
  if (!handle)
    impl_->unheard =
        "taskkill without /F and the session's end cannot ask the agent to stop: its hidden "
        "window could not be made" +
        (error ? " (Windows error " + std::to_string(error) + ")" : std::string());
}

StopRequests::~StopRequests() {
  Requests& r = *impl_->requests;
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  {
    std::lock_guard lock(current_mutex);
    current = nullptr;
  }
  ::SetEvent(r.gone);  // an answer still held lets the system go on
  if (r.window) ::PostMessageW(r.window, kQuit, 0, 0);
  if (r.window_thread.joinable()) r.window_thread.join();
}

void StopRequests::async_wait(std::function<void()> on_stop) {
  Requests& r = *impl_->requests;
  r.on_stop = std::move(on_stop);
  // A request kept already is handed over from the loop, as a signal pending in a set would be.
  asio::post(r.executor, [weak = r.weak_from_this()] {
    if (auto self = weak.lock()) self->hand_over();
  });
}

void StopRequests::cancel() { impl_->requests->on_stop = nullptr; }

const std::string& StopRequests::unheard() const { return impl_->unheard; }

}  // namespace pemrox::platform
