#pragma once
// The system's mDNS/DNS-SD responder and browser: announcing one service under a name that is
// never changed automatically, and browsing for the services of one type.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pemrox::platform::mdns {

using Properties = std::vector<std::pair<std::string, std::string>>;  // TXT keys and values

struct Service {
  std::string type;  // "_name._tcp", without the domain
  std::string name;  // the instance name, any UTF-8 text up to 63 bytes
  std::string ipv4;  // the one address announced, dotted
  unsigned short port = 0;
  Properties properties;
};

// A browsed service, resolved.
struct Found {
  std::string name;  // the instance name
  std::string ipv4;  // its first IPv4 address
  unsigned short port = 0;
  Properties properties;
};

enum class Change { added, removed };

// Called on the responder's own thread: `added` once a new instance has resolved (an instance that
// does not resolve is never reported), `removed` when it has left.
using BrowseHandler =
    std::function<void(Change change, const std::string& name, const std::optional<Found>& found)>;

// One responder on all interfaces. Destroying it withdraws its service (the goodbye) and ends its
// browses; no handler runs after the destructor has returned.
class Responder {
 public:
  virtual ~Responder() = default;
  // Probes the network for the name and announces the service; blocks until the name is ours.
  // Throws std::runtime_error when another responder holds the name, on any failure, and when
  // probing has not ended within `limit`.
  virtual void register_service(const Service& service, std::chrono::milliseconds limit) = 0;
  // Withdraws the registered service (the goodbye); nothing when none is registered.
  virtual void unregister_service() = 0;
  // Starts browsing for `type`, ending the browse this responder ran before (if any).
  virtual void browse(const std::string& type, BrowseHandler handler) = 0;
};

// The system's responder (a daemon on the system) when there is one, else one inside this process.
// Throws std::runtime_error when neither can be started.
std::unique_ptr<Responder> open_responder();

}  // namespace pemrox::platform::mdns
