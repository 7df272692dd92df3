// The share service: registration with a name that is never changed, the goodbye, the browse.
#include "share/zeroconf.hpp"

#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "http/runtime.hpp"
#include "platform/host.hpp"
#include "share/peers.hpp"

namespace pemrox::share {

namespace {

namespace asio = boost::asio;
namespace mdns = platform::mdns;

// Lacks the ".local." ending that kServiceType carries; the responder is given this form, while
// the table keys and service_info_ use the long one.
constexpr const char* kBareType = "_pemrox-sync._tcp";  // the type as the responder takes it
// Both ways of finding wait this long, so a peer that answers later is missing from that find's
// result.
constexpr auto kBrowseWindow = std::chrono::seconds(1);
// Probing takes under two seconds on a quiet network; a responder that has not decided by then
// is given up.
constexpr auto kProbeLimit = std::chrono::milliseconds(10000);

// For instance "desk" this gives "desk._pemrox-sync._tcp.local.", the form in which the own
// service and the discovered peers are compared.
std::string full_name_of(const std::string& instance) { return instance + "." + kServiceType; }

Json record_of(const mdns::Found& found) {
  Json properties = Json::object();
  for (const auto& [key, value] : found.properties) properties[key] = value;
  return Json{{"name", found.name},
              {"address", found.ipv4},
              {"port", found.port},
              {"properties", std::move(properties)}};
}

}  // namespace

// start_mutex_ is held through the whole probe, so a second start waits and then sees the first
// one's result. mutex_ is taken only briefly before and after, which keeps get_status and
// is_running from waiting up to kProbeLimit.
bool ZeroconfManager::start_service(const std::string& service_name, unsigned short port) {
  std::lock_guard<std::mutex> one_start(start_mutex_);
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (zeroconf_) {
      log::warning("Zeroconf service is already running.");
      return false;
    }
  }
  const std::string address = platform::host_address();
  mdns::Service service;
  service.type = kBareType;
  service.name = service_name;
  service.ipv4 = address;
  service.port = port;
  service.properties = {{"version", config::kVersion}, {"host", platform::host_name()}};
  // Kept local until the registration has succeeded: when it throws, none of the manager's fields
  // have been touched.
  std::shared_ptr<mdns::Responder> responder;
  try {
    responder = mdns::open_responder();
    responder->register_service(service, kProbeLimit);
  } catch (const std::exception& e) {
    // Nothing stays behind: the responder goes with its failed registration.
    throw RegistrationFailed(e.what());
  }
  Json properties = Json::object();
  for (const auto& [key, value] : service.properties) properties[key] = value;
  {
    // Responder, full name, generation and status change under one lock, so a reader never sees a
    // new responder with the old status.
    std::lock_guard<std::mutex> g(mutex_);
    zeroconf_ = std::move(responder);
    service_info_ = full_name_of(service_name);
    // A find that began before this start, say with generation 0, has its later reports dropped
    // once this makes it 1.
    ++generation_;
    my_info_ = Json{{"is_running", true},
                    {"service_name", service_name},
                    {"address", address},
                    {"port", port},
                    {"properties", std::move(properties)}};
  }
  log::info("Zeroconf service '{}' registered on {}:{}", service_name, address, port);
  return true;
}

bool ZeroconfManager::stop_service() {
  std::shared_ptr<mdns::Responder> responder;
  {
    // The pointer is taken out under the lock, so of two concurrent stops one does the work and
    // the other returns false.
    std::lock_guard<std::mutex> g(mutex_);
    if (!zeroconf_ || !service_info_) return false;
    log::info("Unregistering zeroconf service '{}'...", *service_info_);
    responder = std::move(zeroconf_);
    zeroconf_.reset();
    service_info_.reset();
    ++generation_;  // whatever the old browse still reports is ignored
  }
  responder->unregister_service();
  responder.reset();  // closes the responder (outside the lock: its thread may be reporting)
  {
    // mutex_ and peers_mutex_ are never held together here; keep it so, and no lock order between
    // them is needed.
    std::lock_guard<std::mutex> g(peers_mutex_);
    discovered_peers_.clear();
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Only the flag changes: name, address, port and properties of the last run stay in the status
    // record.
    my_info_["is_running"] = false;
  }
  log::info("Zeroconf service stopped.");
  return true;
}

// Every change other than `added` is handled as a removal, for which `found` is not needed.
void ZeroconfManager::on_service_state_change(mdns::Change change, const std::string& full_name,
                                              const std::optional<mdns::Found>& found) {
  if (change == mdns::Change::added) {
    if (!found) return;
    {
      std::lock_guard<std::mutex> g(mutex_);
      // The agent's own announcement comes back through its browse and must not be listed as a
      // peer.
      if (service_info_ && *service_info_ == full_name) return;
    }
    Json record = record_of(*found);
    {
      std::lock_guard<std::mutex> g(peers_mutex_);
      // A peer reported again replaces its record in place, so a full name occurs once and keeps
      // its position.
      auto it = std::find_if(discovered_peers_.begin(), discovered_peers_.end(),
                             [&](const auto& p) { return p.first == full_name; });
      if (it != discovered_peers_.end())
        it->second = std::move(record);
      else
        discovered_peers_.emplace_back(full_name, std::move(record));
    }
    log::info("Peer found: {}", full_name);
    return;
  }
  bool removed = false;
  {
    std::lock_guard<std::mutex> g(peers_mutex_);
    auto it = std::find_if(discovered_peers_.begin(), discovered_peers_.end(),
                           [&](const auto& p) { return p.first == full_name; });
    if (it != discovered_peers_.end()) {
      discovered_peers_.erase(it);
      removed = true;
    }
  }
  if (removed) log::info("Peer removed: {}", full_name);
}

// The handler runs on the responder's thread and holds a bare `this`, so the manager must outlive
// the browse. The generation is compared at each report, not just when browsing starts.
void ZeroconfManager::browse_on(mdns::Responder& responder, std::uint64_t generation) {
  responder.browse(kBareType, [this, generation](mdns::Change change, const std::string& name,
                                                 const std::optional<mdns::Found>& found) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (generation != generation_) return;
    }
    on_service_state_change(change, full_name_of(name), found);
  });
}

void ZeroconfManager::_blocking_find_services() {
  std::unique_ptr<mdns::Responder> temporary = mdns::open_responder();
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> g(mutex_);
    generation = generation_;
  }
  // Reports fill discovered_peers_ from the responder's thread while this one sleeps; dropping the
  // responder afterwards ends the browse.
  browse_on(*temporary, generation);
  std::this_thread::sleep_for(kBrowseWindow);
  temporary.reset();
}

asio::awaitable<Json> ZeroconfManager::find_services(const PeerConnectionManager& peer_manager) {
  std::shared_ptr<mdns::Responder> running;
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> g(mutex_);
    running = zeroconf_;
    generation = generation_;
  }
  if (!running) {
    // It sleeps for the whole window, so it goes to the worker pool and the event loop stays free.
    co_await http::run_blocking([this] { _blocking_find_services(); });
  } else {
    {
      std::lock_guard<std::mutex> g(peers_mutex_);
      discovered_peers_.clear();
    }
    // The running responder keeps one browse, started afresh by each find, so that its table
    // fills again; finds never pile up browses on it.
    browse_on(*running, generation);
    // Let go before the wait, so that a stop during the window isn't kept from closing the
    // responder by this reference.
    running.reset();
    asio::steady_timer window(co_await asio::this_coro::executor, kBrowseWindow);
    co_await window.async_wait(asio::use_awaitable);
  }
  std::vector<std::string> linked;
  for (const Json& link : peer_manager.get_peer_list()) linked.push_back(link["name"]);
  Json peers = Json::array();
  // Taken after the last co_await: a mutex held across a suspension could block the event loop or
  // be released on another thread.
  std::lock_guard<std::mutex> g(peers_mutex_);
  for (auto& [full_name, record] : discovered_peers_) {
    const std::string& name = record["name"].get_ref<const std::string&>();
    // Links are matched by instance name, not full name: a record named "desk" is connected when a
    // link is named "desk". The flag is worked out anew on each find.
    record["is_connected"] = std::find(linked.begin(), linked.end(), name) != linked.end();
    peers.push_back(record);
  }
  co_return peers;
}

Json ZeroconfManager::get_status() const {
  std::lock_guard<std::mutex> g(mutex_);
  return my_info_;
}

bool ZeroconfManager::is_running() const {
  std::lock_guard<std::mutex> g(mutex_);
  return my_info_.value("is_running", false);
}

}  // namespace pemrox::share
