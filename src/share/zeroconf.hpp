#pragma once
// LAN discovery: the agent's own share service announced by mDNS, and the browse for the other
// agents' services.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pyjson.hpp"
#include "platform/mdns.hpp"

namespace pemrox::share {

inline constexpr const char* kServiceType = "_pemrox-sync._tcp.local.";

// Thrown by start_service when the service could not be registered (its name is taken, for one);
// the manager is then stopped and clean.
struct RegistrationFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class PeerConnectionManager;

class ZeroconfManager {
 public:
  // Registers `service_name` on `port` (blocks while the network is probed: call it on the worker
  // pool). False when the service already runs.
  bool start_service(const std::string& service_name, unsigned short port);
  // Withdraws the service (the goodbye) and empties the discovered table; false when none ran.
  bool stop_service();
  // The browse handler, on the responder's own thread.
  void on_service_state_change(platform::mdns::Change change, const std::string& full_name,
                               const std::optional<platform::mdns::Found>& found);
  // The peer records found within the 1-second browse window, each with `is_connected` (a link
  // to it in `peer_manager`). On the event loop.
  boost::asio::awaitable<Json> find_services(const PeerConnectionManager& peer_manager);
  // The browse of a find while the service does not run, on a temporary responder (blocks).
  void _blocking_find_services();
  // The own status record (a copy: it is shared between threads).
  Json get_status() const;
  bool is_running() const;

 private:
  void browse_on(platform::mdns::Responder& responder, std::uint64_t generation);

  mutable std::mutex mutex_;  // zeroconf_, service_info_, my_info_, generation_
  std::mutex start_mutex_;    // one start at a time
  std::shared_ptr<platform::mdns::Responder> zeroconf_;
  std::optional<std::string> service_info_;  // the registered full name
  Json my_info_ = Json{{"is_running", false}};
  std::uint64_t generation_ = 0;  // moves on at every start and stop; older browses are ignored

  mutable std::mutex peers_mutex_;                              // discovered_peers_
  std::vector<std::pair<std::string, Json>> discovered_peers_;  // full name -> peer record
};

}  // namespace pemrox::share
