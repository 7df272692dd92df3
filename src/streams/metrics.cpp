// "/ws/metrics": the agent's CPU and memory, the size of its working directory and the worker
// slots, every three seconds. The sample (a walk of the whole folder and a database read) is taken
// on a thread of its own, so neither the event loop nor the worker pool waits for it.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/log.hpp"
#include "core/pyvalue.hpp"
#include "db/db.hpp"
#include "http/runtime.hpp"
#include "platform/process_figures.hpp"
#include "streams/streams.hpp"

namespace pemrox::streams {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kInterval = std::chrono::seconds(3);

asio::thread_pool& sampler() {
  static asio::thread_pool pool(1);
  return pool;
}

// get_dir_size: the bytes of every regular file below `folder`, at any depth. Symbolic links are
// not followed (a link to a folder outside, or a loop, would walk without end); an entry that
// vanishes or cannot be read during the walk is skipped.
std::uintmax_t get_dir_size(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      const fs::file_status st = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      if (fs::is_directory(st)) {
        pending.push_back(it->path());
      } else if (fs::is_regular_file(st)) {
        const std::uintmax_t size = it->file_size(entry_ec);
        if (!entry_ec) total += size;
      }
    }
  }
  return total;
}

struct Sample {
  Clock::time_point at;
  platform::ProcessFigures figures;
  std::uintmax_t folder_size = 0;
  std::int64_t locked = 0;
  std::int64_t unlocked = 0;
  Json workers = Json::array();
};

Sample take_sample() {
  Sample s;
  s.at = Clock::now();
  s.figures = platform::own_process_figures();
  s.folder_size = get_dir_size(fs::current_path());
  db::Connection c;
  for (const Json& row : c.all("SELECT worker_id, type, is_locked, lock_session, "
                               "is_locked = 1 AS counted_locked, "
                               "(is_locked = 0 OR is_locked IS NULL) AS counted_unlocked "
                               "FROM worker")) {
    if (row["counted_locked"] == 1) ++s.locked;
    if (row["counted_unlocked"] == 1) ++s.unlocked;
    s.workers.push_back(Json{{"worker_id", row["worker_id"]},
                             {"type", row["type"]},
                             {"is_locked", core::python_truthy(row["is_locked"])},
                             {"lock_session", row["lock_session"]}});
  }
  return s;
}

// CPU in percent of one core since the previous sample, to one decimal; 0.0 for the first.
double cpu_percent(const Sample& now, const Sample* previous) {
  if (!previous) return 0.0;
  const double wall = std::chrono::duration<double>(now.at - previous->at).count();
  if (wall <= 0) return 0.0;
  const double used = now.figures.cpu_seconds - previous->figures.cpu_seconds;
  return std::round(used / wall * 100.0 * 10.0) / 10.0;
}

std::string metrics_text(const Sample& s, double cpu) {
  Json m{{"status", true},
         {"cpu", cpu},
         {"ram_mb", static_cast<double>(s.figures.resident_bytes) / 1024.0 / 1024.0},
         {"folder_size", s.folder_size},
         {"locked_workers", s.locked},
         {"unlocked_workers", s.unlocked},
         {"workers", s.workers}};
  return m.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string closed_text(const std::string& why) { return "WebSocket closed: " + why; }

// The client only listens; its messages are read (and dropped) so that its close and the
// connection's pings are seen. Ends the pushes when the client goes.
asio::awaitable<void> drain_client(http::WebSocket& ws, std::shared_ptr<bool> gone,
                                   std::shared_ptr<asio::steady_timer> pause,
                                   std::shared_ptr<asio::steady_timer> drained) {
  for (;;) {
    std::optional<std::string> dropped = co_await ws.receive();
    if (!dropped) break;
  }
  *gone = true;
  pause->cancel();
  drained->cancel();
}

asio::awaitable<void> websocket_metrics(http::WebSocket& ws, http::Request&) {
  auto ex = co_await asio::this_coro::executor;
  auto gone = std::make_shared<bool>(false);
  auto pause = std::make_shared<asio::steady_timer>(ex);
  auto drained = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  asio::co_spawn(ex, drain_client(ws, gone, pause, drained), asio::detached);
  std::unique_ptr<Sample> previous;
  std::string why;
  try {
    while (!*gone) {
      Sample s = co_await http::run_blocking_on(sampler(), take_sample);
      const double cpu = cpu_percent(s, previous.get());
      if (*gone || !co_await ws.send(metrics_text(s, cpu))) {
        why = "the client has gone";
        break;
      }
      pause->expires_at(s.at + kInterval);
      boost::system::error_code ignored;
      co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      previous = std::make_unique<Sample>(std::move(s));
    }
    if (why.empty()) why = "the client has gone";
  } catch (const std::exception& e) {
    why = e.what();
  }
  log::console(closed_text(why));
  // The session must outlive the reader: close it (which ends the read) and wait for the reader.
  if (ws.is_open()) co_await ws.close();
  boost::system::error_code ignored;
  while (!*gone) co_await drained->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

void add_metrics_route(http::Routes r) { r.websocket("", websocket_metrics); }

}  // namespace pemrox::streams
