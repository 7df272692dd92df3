#pragma once
// Peer links: one WebSocket per peer, opened by either side to the other's /ws/share, and the
// request-and-response protocol over it. Every member runs on the event loop.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/pyjson.hpp"
#include "http/request.hpp"
#include "http/websocket.hpp"

namespace pemrox::engine {
class Pipeline;
}

namespace pemrox::share {

// How long a request waits for its response.
inline constexpr auto kRequestTimeout = std::chrono::seconds(10);
// Requests of one link served at the same time; the link's further messages wait in the socket.
inline constexpr std::size_t kRequestsInFlight = 32;

class ZeroconfManager;
struct PeerLink;
struct PendingRequest;

// The largest message either end of a link takes (one setting, the same on both).
std::size_t link_message_limit();

// An HTTP error as the share protocol words it: the status code, ": ", and the detail.
std::string link_error_text(const http::HttpError& e);

// Python's str() of a field of an answer that may be anything ("None" where there is none), for
// log lines.
std::string answer_field_text(const Json& answer, const char* name);

// How long a request waits for its response. A long wait (a whole run at the peer) also ends
// as soon as the link goes, answering the link-closed object instead of the time-out object.
struct RequestWait {
  std::chrono::steady_clock::duration limit = kRequestTimeout;
  bool ends_with_link = false;
};

class PeerConnectionManager {
 public:
  // Identifies this agent with the share service `zeroconf_manager` runs; the runs peers ask for
  // start on `pipeline`.
  PeerConnectionManager(ZeroconfManager& zeroconf_manager, engine::Pipeline& pipeline)
      : zeroconf_manager_(zeroconf_manager), pipeline_(pipeline) {}
  PeerConnectionManager(const PeerConnectionManager&) = delete;
  PeerConnectionManager& operator=(const PeerConnectionManager&) = delete;

  // The response's `data`; HttpError 404 "Peer not connected" without a link under `peer_name`;
  // HttpError 413 for a request larger than a link message may be; the time-out object when the
  // wait runs out (10 seconds unless `wait` says).
  boost::asio::awaitable<Json> send_request_to_peer(std::string peer_name, std::string path,
                                                    std::string method = "GET", Json body = nullptr,
                                                    RequestWait wait = {});
  // Opens a link to a peer record of discovery: `status` and `message`.
  boost::asio::awaitable<Json> connect_to_peer(Json peer);
  // Enters an accepted, identified link and serves it until it ends.
  boost::asio::awaitable<void> add_incoming_peer(std::string peer_name, Json data,
                                                 std::shared_ptr<http::WebSocket> websocket);
  // The /ws/share handler: refusal, identification, then add_incoming_peer.
  boost::asio::awaitable<void> accept_link(http::WebSocket& websocket, http::Request& req);
  // Takes the link out of the table and closes its socket.
  void remove_peer(const std::string& peer_name);
  void disconnect_all_peers();
  // Every link entry without its socket, in table order.
  Json get_peer_list() const;

 private:
  boost::asio::awaitable<void> _handle_peer_messages(std::shared_ptr<PeerLink> link);
  boost::asio::awaitable<void> _process_rpc_request(std::shared_ptr<PeerLink> link, Json message);
  std::shared_ptr<PeerLink> find(const std::string& key) const;
  void insert(std::shared_ptr<PeerLink> link);
  // Removes `link` if it is still the table's entry under its key (a replaced link's end leaves
  // its successor alone).
  void remove_link(const std::shared_ptr<PeerLink>& link);
  Json identification() const;

  ZeroconfManager& zeroconf_manager_;
  engine::Pipeline& pipeline_;
  std::vector<std::shared_ptr<PeerLink>> active_peers_;  // table order, keys unique
  std::set<std::string> opening_;  // names this agent is opening a link to right now
  std::map<std::string, std::shared_ptr<PendingRequest>> pending_requests_;
  std::uint64_t next_link_id_ = 1;
};

// What a receiving agent serves for a request: the response's `data`. Jobs that must run after
// the response has been sent (a run's start on `pipeline`) land in `after`.
boost::asio::awaitable<Json> serve_catalogue_request(engine::Pipeline& pipeline,
                                                     const std::string& peer,
                                                     const std::string& path,
                                                     const std::string& method, const Json& body,
                                                     http::BackgroundJobs& after);

}  // namespace pemrox::share
