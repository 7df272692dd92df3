// "/ws/log": the last ten lines of app.log, then every line appended to it, one message per line.
// One follower reads the file for every open connection: each line is read, cut and made into its
// message once, and that message (one shared, unchangeable buffer) is queued to every connection,
// which writes it from there. The follower runs while a connection is open.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <deque>
#include <list>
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
using Message = std::shared_ptr<const std::string>;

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
// The message text a connection may have waiting. One that falls further behind skips ahead: its
// oldest waiting messages are left out (and it is told how many lines) so that it goes on with
// the newest. One that takes nothing at all is dropped by the write time-out as any stalled
// connection. The follower reads on while one connection has less than half of this waiting:
// the fastest connection sets the pace, and the file holds what nobody has room for yet.
constexpr std::size_t kQueueBytes = 8 << 20;
constexpr std::size_t kRoom = kQueueBytes / 2;

std::string message_text(std::string_view line) {
  return parse_log_line(line).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string left_out_text(std::uint64_t lines) {
  return message_text(std::to_string(lines) +
                      " lines left out: this connection fell behind the log");
}

std::string disconnected_text(const std::string& key) {
  return "❌ Log WebSocket disconnected: " + key;
}
std::string error_text(const char* what) { return std::string("❌ Log stream error: ") + what; }
std::string closed_text(const std::string& key) {
  return "🧹 Log stream connection closed: " + key;
}

class LogFollower;

// One connection: the messages it has not sent yet, and its sending task. Everything runs on the
// event loop.
struct Connection {
  explicit Connection(asio::any_io_executor ex)
      : wake(ex, asio::steady_timer::time_point::max()),
        ended(ex, asio::steady_timer::time_point::max()) {}

  void cancel() {
    stopping = true;
    wake.cancel();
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

  // Queues a message; while more than kQueueBytes wait, the oldest go (never the newest).
  void offer(const Message& m) {
    queue.push_back(m);
    queued += m->size();
    while (queued > kQueueBytes && queue.size() > 1) {
      queued -= queue.front()->size();
      queue.pop_front();
      ++left_out;
    }
    wake.cancel();
  }
  bool has_room() const { return queued < kRoom; }

  std::deque<Message> queue;
  std::size_t queued = 0;      // bytes of the queued messages
  std::uint64_t left_out = 0;  // lines left out since the last message sent
  bool stopping = false;
  bool done = false;
  bool follower_failed = false;  // nothing more comes
  asio::steady_timer wake;       // cancelled when one of the above changes
  asio::steady_timer ended;
  std::shared_ptr<LogFollower> follower;  // the one it has joined
};

// log_tasks: the running task of each open "/ws/log" connection, by connection key.
std::map<std::string, std::shared_ptr<Connection>> log_tasks;
std::uint64_t connections_accepted = 0;

// The follower of the log file for every connection.
class LogFollower : public std::enable_shared_from_this<LogFollower> {
 public:
  // Joins `c` to the running follower, or starts one: its queue gets the file's last lines, then
  // every line appended.
  static std::shared_ptr<LogFollower> join(const std::shared_ptr<Connection>& c,
                                           const std::string& path);
  // The follower stops with the last connection that leaves.
  void leave(const std::shared_ptr<Connection>& c);
  // A connection has room again: a follower that waits for room reads on.
  void room() {
    if (waiting_room_) wake_.cancel();
  }

 private:
  LogFollower(asio::any_io_executor ex, std::string path) : path_(std::move(path)), wake_(ex) {}

  // Where the follower stands in the file it follows.
  struct Position {
    platform::FileIdentity identity;
    bool known = false;  // identity is the followed file's
    std::uint64_t offset = 0;
    std::string seen;  // the last bytes read, ending at `offset`
    LineSplitter lines{kMaxLine};
    Clock::time_point held_since{};
  };

  void watch_file();
  asio::awaitable<void> forward_notices(std::shared_ptr<platform::FileWatch> watch);
  void stop_notices();
  asio::awaitable<void> run();
  asio::awaitable<void> follow();
  void take_up_tail();
  void drain_rotated();
  void emit(std::string_view line);
  bool someone_has_room() const;

  std::string path_;
  std::list<std::shared_ptr<Connection>> connections_;
  // The newest messages with the bytes of their lines: what a joining connection gets first (at
  // most kFirstLines, their lines within kTailBytes, as the start reads the file's end).
  std::deque<std::pair<Message, std::size_t>> last_;
  std::size_t last_bytes_ = 0;
  Position pos_;
  asio::steady_timer wake_;
  bool changed_ = false;  // a change notice came while the follower was not waiting
  bool waiting_room_ = false;
  bool ended_ = false;
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
  std::unique_ptr<asio::posix::stream_descriptor> notices_;
#endif
};

// The running follower, if any: held by its connections and its own tasks.
std::weak_ptr<LogFollower> the_follower;

std::shared_ptr<LogFollower> LogFollower::join(const std::shared_ptr<Connection>& c,
                                               const std::string& path) {
  std::shared_ptr<LogFollower> f = the_follower.lock();
  const bool start = !f || f->ended_;
  if (start) {
    f.reset(new LogFollower(c->wake.get_executor(), path));
    // The watch is in place before the end is read, so nothing appended in between is missed.
    f->watch_file();
    try {
      f->take_up_tail();
    } catch (...) {
      f->ended_ = true;
      f->stop_notices();
      throw;
    }
    the_follower = f;
  }
  // The file's last lines; a last line still without its end is one of them, sent once it ends.
  const std::size_t first = f->pos_.lines.holding() ? kFirstLines - 1 : kFirstLines;
  for (std::size_t i = f->last_.size() > first ? f->last_.size() - first : 0; i < f->last_.size();
       ++i)
    c->offer(f->last_[i].first);
  f->connections_.push_back(c);
  // (Started after the connection is in: the start may run at once.)
  if (start) asio::co_spawn(c->wake.get_executor(), f->run(), asio::detached);
  return f;
}

void LogFollower::leave(const std::shared_ptr<Connection>& c) {
  connections_.remove(c);
  c->queue.clear();
  c->queued = 0;
  if (connections_.empty()) wake_.cancel();
}

bool LogFollower::someone_has_room() const {
  for (const auto& c : connections_)
    if (c->has_room()) return true;
  return false;
}

void LogFollower::emit(std::string_view line) {
  auto m = std::make_shared<const std::string>(message_text(line));
  last_.emplace_back(m, line.size() + 1);
  last_bytes_ += line.size() + 1;
  while (!last_.empty() && (last_.size() > kFirstLines || last_bytes_ > kTailBytes)) {
    last_bytes_ -= last_.front().second;
    last_.pop_front();
  }
  for (const auto& c : connections_) c->offer(m);
}

void LogFollower::watch_file() {
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
  auto watch = std::make_shared<platform::FileWatch>(path_);
  if (watch->descriptor() >= 0) {
    notices_ =
        std::make_unique<asio::posix::stream_descriptor>(wake_.get_executor(), watch->descriptor());
    asio::co_spawn(wake_.get_executor(), forward_notices(watch), asio::detached);
  }
#endif
}

// Turns the watch's notices into wake-ups of the follower, until it ends.
asio::awaitable<void> LogFollower::forward_notices(std::shared_ptr<platform::FileWatch> watch) {
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
  auto self = shared_from_this();
  while (!ended_) {
    boost::system::error_code ec;
    co_await notices_->async_wait(asio::posix::stream_descriptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ended_ || ec) break;
    if (watch->consume()) {
      changed_ = true;
      wake_.cancel();
    }
  }
  notices_->release();  // the watch owns the descriptor
#endif
  co_return;
}

void LogFollower::stop_notices() {
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
  boost::system::error_code ignored;  // already let go of by the forwarder: nothing to cancel
  if (notices_ && notices_->is_open()) notices_->cancel(ignored);
#endif
}

// Sets the follower at the file's end, its last lines sent (holding a last line without its end).
void LogFollower::take_up_tail() {
  pos_ = Position{};
  FileTail start = read_tail(path_, kFirstLines, kTailBytes);
  if (start.exists) {
    pos_.identity = start.identity;
    pos_.known = true;
    pos_.offset = start.end;
    pos_.seen = start.last_bytes;
  }
  for (const std::string& line : start.lines) emit(line);
  if (!start.partial.empty()) {
    pos_.lines.feed(start.partial);
    pos_.held_since = Clock::now();
  }
}

// Sends what the followed file got after the offset when that file is now the log's newest older
// file (a rotation moved it).
void LogFollower::drain_rotated() {
  const std::filesystem::path old = log::rotated_name(path_, 1);
  for (;;) {
    auto slice = platform::read_file_slice(old, pos_.offset, kMaxLine);
    if (!slice || slice->identity != pos_.identity || slice->bytes.empty()) return;
    pos_.offset += slice->bytes.size();
    for (std::string& line : pos_.lines.feed(slice->bytes)) emit(line);
  }
}

asio::awaitable<void> LogFollower::run() {
  auto self = shared_from_this();
  try {
    co_await follow();
  } catch (const std::exception& e) {
    // Every connection gets nothing more (each stays open until its client goes).
    log::console(error_text(e.what()));
    for (const auto& c : connections_) {
      c->follower_failed = true;
      c->wake.cancel();
    }
    connections_.clear();
  }
  ended_ = true;
  stop_notices();
}

asio::awaitable<void> LogFollower::follow() {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ignored;
  Position& f = pos_;
  while (!connections_.empty()) {
    if (!someone_has_room()) {
      // Every connection is behind: nothing is read until one has room again.
      waiting_room_ = true;
      wake_.expires_after(kPoll);
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      waiting_room_ = false;
      continue;
    }
    changed_ = false;
    const std::uint64_t back = f.known ? std::min<std::uint64_t>(f.seen.size(), f.offset) : 0;
    auto slice = platform::read_file_slice(path_, f.offset - back, kMaxLine + back);
    const bool replaced = !slice || !f.known || slice->identity != f.identity;
    const bool rewritten = slice && !replaced &&
                           (slice->size < f.offset ||
                            slice->bytes.compare(0, back, f.seen, f.seen.size() - back, back) != 0);
    if (f.known && (!slice || slice->identity != f.identity)) {
      // The log was rotated (or is being rotated: the name may be missing for a moment): what
      // was appended to the old file since the last read is read to its end under its new name
      // before anything else is followed.
      drain_rotated();
    }
    if (slice && (replaced || rewritten)) {
      // A new file under the name, or the old one truncated: what was held is its own line, and
      // the file is followed from its new start; one that has grown large by the time it is seen
      // is taken up at its last lines, as a new connection would.
      if (f.lines.holding()) emit(f.lines.take_held());
      if (slice->size > kTailBytes) {
        take_up_tail();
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
      for (std::string& line : f.lines.feed(fresh)) emit(line);
      if (f.lines.holding() && !was_holding) f.held_since = Clock::now();
    }
    if (more) {
      // The connections write what they got, and the event loop serves the others, before the
      // next round is read.
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    auto next = Clock::now() + kPoll;
    if (f.lines.holding()) {
      const auto due = f.held_since + kHoldPartial;
      if (Clock::now() >= due) {
        emit(f.lines.take_held());
        continue;
      }
      next = std::min(next, due);
    }
    if (changed_ || connections_.empty()) continue;
    wake_.expires_at(next);
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  ended_ = true;
}

// The sending task of one connection: what the follower queued, in order, until it is cancelled
// or a send fails.
asio::awaitable<void> send_queued(http::WebSocket& ws, std::shared_ptr<Connection> c) {
  c->follower = LogFollower::join(c, kLogFile);
  boost::system::error_code ignored;
  while (!c->stopping) {
    if (c->queue.empty()) {
      if (c->follower_failed) break;
      co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    if (c->left_out > 0) {
      const std::uint64_t lines = std::exchange(c->left_out, 0);
      if (!co_await ws.send(left_out_text(lines))) break;
      continue;
    }
    Message m = std::move(c->queue.front());
    c->queue.pop_front();
    c->queued -= m->size();
    if (c->has_room()) c->follower->room();
    if (!co_await ws.send_shared(std::move(m))) break;
  }
}

asio::awaitable<void> websocket_log(http::WebSocket& ws, http::Request& req) {
  const std::string key = req.remote_address + "#" + std::to_string(++connections_accepted);
  auto ex = co_await asio::this_coro::executor;
  if (auto it = log_tasks.find(key); it != log_tasks.end()) {
    auto previous = it->second;
    previous->cancel();
    co_await previous->wait_ended();
  }
  auto task = std::make_shared<Connection>(ex);
  log_tasks[key] = task;
  asio::co_spawn(ex, send_queued(ws, task), [task](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        log::console(error_text(err.what()));
      }
    }
    if (task->follower) task->follower->leave(task);
    task->cancel();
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

void add_log_route(http::Routes r) {
  r.websocket(
      "", websocket_log,
      {.summary = "The agent's log, live.",
       .description =
           "First the last ten lines of app.log, then each new line soon after it is written, "
           "one JSON text message per line: `{\"type\": level (DEBUG, INFO, WARNING, ERROR, "
           "CRITICAL), \"timestamp\": \"%Y-%m-%d %H:%M:%S\", \"message\"}` for a line of the "
           "log's own form, `{\"type\": \"log\", \"message\"}` for any other line (a stack "
           "trace's continuation). The client only listens; what it sends is read and "
           "dropped."});
}

}  // namespace pemrox::streams
