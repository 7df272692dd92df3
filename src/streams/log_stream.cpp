// "/ws/log": the last ten lines of app.log, then every line appended to it, one message per line.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <map>
#include <memory>

#include "core/log.hpp"
#include "http/runtime.hpp"
#include "platform/file_watch.hpp"
#include "streams/streams.hpp"
#include "streams/tail.hpp"

#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace pemrox::streams {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogFile = "app.log";
constexpr std::size_t kFirstLines = 10;
// The start looks at no more than this much of the file's end, whatever its size.
constexpr std::size_t kTailBytes = 1 << 20;
// A line longer than this goes out in pieces; appended bytes are read in rounds of this size.
constexpr std::size_t kMaxLine = 1 << 20;
// Without change notices the file is looked at once a second; a line still without its end is
// sent as it is after a second.
constexpr auto kPoll = std::chrono::seconds(1);
constexpr auto kHoldPartial = std::chrono::seconds(1);

std::string message_text(std::string_view line) {
  return parse_log_line(line).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The tail task of one connection. Everything runs on the event loop.
struct TailTask {
  explicit TailTask(asio::any_io_executor ex)
      : wake(ex, asio::steady_timer::time_point::max()),
        ended(ex, asio::steady_timer::time_point::max()) {}

  void cancel() {
    stopping = true;
    wake.cancel();
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
    boost::system::error_code ignored;  // already let go of by the forwarder: nothing to cancel
    if (notices && notices->is_open()) notices->cancel(ignored);
#endif
  }
  // Waits until the task has ended, however it ends.
  asio::awaitable<void> wait_ended() {
    boost::system::error_code ignored;
    while (!done) co_await ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  void mark_ended() {
    done = true;
    ended.cancel();
  }

  bool stopping = false;
  bool done = false;
  bool changed = false;  // a change notice came while the task was not waiting
  asio::steady_timer wake;
  asio::steady_timer ended;
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
  std::unique_ptr<asio::posix::stream_descriptor> notices;
#endif
};

// log_tasks: the running tail task of each open "/ws/log" connection, by connection key.
std::map<std::string, std::shared_ptr<TailTask>> log_tasks;
std::uint64_t connections_accepted = 0;

// Turns the watch's notices into wake-ups of the task, until the task stops.
asio::awaitable<void> forward_notices(std::shared_ptr<TailTask> task,
                                      std::shared_ptr<platform::FileWatch> watch) {
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
  while (!task->stopping) {
    boost::system::error_code ec;
    co_await task->notices->async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (task->stopping || ec) break;
    if (watch->consume()) {
      task->changed = true;
      task->wake.cancel();
    }
  }
  task->notices->release();  // the watch owns the descriptor
#endif
  co_return;
}

// Where the tail stands in the file it follows.
struct Follower {
  platform::FileIdentity identity;
  bool known = false;  // identity is the followed file's
  std::uint64_t offset = 0;
  std::string seen;  // the last bytes read, ending at `offset`
  LineSplitter lines{kMaxLine};
  Clock::time_point held_since{};
};

// Sends the file's last lines and sets the follower at their end (holding a last line without
// its end). False when a send failed.
asio::awaitable<bool> send_tail(http::WebSocket& ws, Follower& f, const std::string& path) {
  FileTail start = read_tail(path, kFirstLines, kTailBytes);
  if (start.exists) {
    f.identity = start.identity;
    f.known = true;
    f.offset = start.end;
    f.seen = start.last_bytes;
  }
  for (const std::string& line : start.lines)
    if (!co_await ws.send(message_text(line))) co_return false;
  if (!start.partial.empty()) {
    f.lines.feed(start.partial);
    f.held_since = Clock::now();
  }
  co_return true;
}

// Sends what the followed file got after `f.offset` when that file is now the log's newest older
// file (a rotation moved it). False when a send failed.
asio::awaitable<bool> drain_rotated(http::WebSocket& ws, Follower& f, const std::string& path) {
  const std::filesystem::path old = log::rotated_name(path, 1);
  for (;;) {
    auto slice = platform::read_file_slice(old, f.offset, kMaxLine);
    if (!slice || slice->identity != f.identity || slice->bytes.empty()) co_return true;
    f.offset += slice->bytes.size();
    for (std::string& line : f.lines.feed(slice->bytes))
      if (!co_await ws.send(message_text(line))) co_return false;
  }
}

// tail_log: the streaming task of one connection.
asio::awaitable<void> tail_log(http::WebSocket& ws, std::shared_ptr<TailTask> task,
                               std::string path) {
  auto watch = std::make_shared<platform::FileWatch>(path);
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
  if (watch->descriptor() >= 0) {
    task->notices = std::make_unique<asio::posix::stream_descriptor>(
        co_await asio::this_coro::executor, watch->descriptor());
    asio::co_spawn(co_await asio::this_coro::executor, forward_notices(task, watch),
                   asio::detached);
  }
#endif
  // The watch is in place before the end is read, so nothing appended in between is missed.
  Follower f;
  if (!co_await send_tail(ws, f, path)) co_return;

  while (!task->stopping) {
    task->changed = false;
    const std::uint64_t back = f.known ? std::min<std::uint64_t>(f.seen.size(), f.offset) : 0;
    auto slice = platform::read_file_slice(path, f.offset - back, kMaxLine + back);
    const bool replaced = !slice || !f.known || slice->identity != f.identity;
    const bool rewritten = slice && !replaced &&
                           (slice->size < f.offset ||
                            slice->bytes.compare(0, back, f.seen, f.seen.size() - back, back) != 0);
    if (f.known && (!slice || slice->identity != f.identity)) {
      // The log was rotated (or is being rotated: the name may be missing for a moment): what
      // was appended to the old file since the last read is read to its end under its new name
      // before anything else is followed.
      if (!co_await drain_rotated(ws, f, path)) co_return;
    }
    if (slice && (replaced || rewritten)) {
      // A new file under the name, or the old one truncated: what was held is its own line, and
      // the file is followed from its new start; one that has grown large by the time it is seen
      // is taken up at its last lines, as a new connection would.
      if (f.lines.holding() && !co_await ws.send(message_text(f.lines.take_held()))) co_return;
      if (slice->size > kTailBytes) {
        f = Follower{};
        if (!co_await send_tail(ws, f, path)) co_return;
        continue;
      }
      f.identity = slice->identity;
      f.known = true;
      f.offset = 0;
      f.seen.clear();
      continue;
    }
    if (!slice) f.known = false;
    bool more = false;
    if (slice && slice->bytes.size() > back) {
      const std::string_view fresh = std::string_view(slice->bytes).substr(back);
      f.offset += fresh.size();
      f.seen.append(fresh.substr(fresh.size() - std::min(fresh.size(), kCheckBytes)));
      if (f.seen.size() > kCheckBytes) f.seen.erase(0, f.seen.size() - kCheckBytes);
      more = f.offset < slice->size;
      const bool was_holding = f.lines.holding();
      for (std::string& line : f.lines.feed(fresh))
        if (!co_await ws.send(message_text(line))) co_return;
      if (f.lines.holding() && !was_holding) f.held_since = Clock::now();
      if (task->stopping) break;
    }
    if (more) continue;
    auto next = Clock::now() + kPoll;
    if (f.lines.holding()) {
      const auto due = f.held_since + kHoldPartial;
      if (Clock::now() >= due) {
        if (!co_await ws.send(message_text(f.lines.take_held()))) co_return;
        continue;
      }
      next = std::min(next, due);
    }
    if (task->changed || task->stopping) continue;
    task->wake.expires_at(next);
    boost::system::error_code ignored;
    co_await task->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

std::string disconnected_text(const std::string& key) {
  return "❌ Log WebSocket disconnected: " + key;
}
std::string error_text(const char* what) { return std::string("❌ Log stream error: ") + what; }
std::string closed_text(const std::string& key) {
  return "🧹 Log stream connection closed: " + key;
}

asio::awaitable<void> websocket_log(http::WebSocket& ws, http::Request& req) {
  const std::string key = req.remote_address + "#" + std::to_string(++connections_accepted);
  auto ex = co_await asio::this_coro::executor;
  if (auto it = log_tasks.find(key); it != log_tasks.end()) {
    auto previous = it->second;
    previous->cancel();
    co_await previous->wait_ended();
  }
  auto task = std::make_shared<TailTask>(ex);
  log_tasks[key] = task;
  asio::co_spawn(ex, tail_log(ws, task, kLogFile), [task](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        log::console(error_text(err.what()));
      }
    }
    task->cancel();  // also ends the forwarding of notices
    task->mark_ended();
  });
  // The client only listens: whatever it sends is read and dropped.
  try {
    for (;;) {
      std::optional<std::string> dropped = co_await ws.receive();
      if (!dropped) break;
    }
    log::console(disconnected_text(key));
  } catch (const std::exception& e) {
    log::console(error_text(e.what()));
  }
  task->cancel();
  co_await task->wait_ended();
  log_tasks.erase(key);
  if (ws.is_open()) {
    try {
      co_await ws.close();
    } catch (const std::exception&) {
    }
  }
  log::console(closed_text(key));
}

}  // namespace

void add_log_route(http::Routes r) { r.websocket("", websocket_log); }

}  // namespace pemrox::streams
