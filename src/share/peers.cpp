// Peer links: opening and accepting, identification both ways, the message pump, requests with
// their time-out, and one link per peer name.
//
// One link per name: a name is reserved while this agent opens a link to it, so an overlapping
// connect answers "Already connected" without a socket; an opened link that finds an accepted
// one under its name on completion closes itself. An accepted link replaces an entry of the same
// name (a peer that reconnects), closing the replaced socket, except where both agents opened a
// link to each other at once: then the link opened by the agent with the smaller service name is
// kept on both sides. A link's end removes its own entry only, never a successor's.
#include "share/peers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "core/pyvalue.hpp"
#include "core/text.hpp"
#include "http/runtime.hpp"
#include "http/ws_client.hpp"
#include "share/zeroconf.hpp"

namespace pemrox::share {

namespace asio = boost::asio;

struct PeerLink {
  std::uint64_t id = 0;
  std::string key;
  std::string name;
  std::string ip;
  std::int64_t port = 0;
  std::string connected_at;
  std::shared_ptr<http::WebSocket> websocket;
  Json properties = Json::object();
  bool opened_here = false;
  std::size_t in_flight = 0;
  std::unique_ptr<asio::steady_timer> slot_freed;
};

struct PendingRequest {
  explicit PendingRequest(asio::any_io_executor ex) : answered(ex) {}
  asio::steady_timer answered;  // cancelled when the response arrives
  std::optional<Json> data;
  std::uint64_t link_id = 0;  // the link the request went out on
  bool ends_with_link = false;
};

namespace {

constexpr std::size_t kLoggedText = 200;  // code points of a peer's raw message in a log line
constexpr std::size_t kNameLimit = 255;   // bytes of a peer's service name

// Local date and time, ISO 8601 to the microsecond, without zone (the process runs in KST).
std::string local_iso_now() {
  using namespace std::chrono;
  const auto t = floor<microseconds>(system_clock::now()) + hours(9);
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string logged(std::string_view raw) { return core::cut_code_points(raw, kLoggedText); }

struct Identity {
  std::string service_name;
  std::string address;
  std::int64_t port = 0;
  Json properties = Json::object();
};

enum class IdentityProblem { none, no_name, odd_types };

// The fields of an identification's `data`; an odd type anywhere refuses the whole of it.
IdentityProblem read_identity(const Json& data, Identity& out) {
  if (!data.is_object()) return IdentityProblem::odd_types;
  auto name = data.find("service_name");
  if (name == data.end() || name->is_null() || (name->is_string() && name->empty()))
    return IdentityProblem::no_name;
  if (!name->is_string() || name->get_ref<const std::string&>().size() > kNameLimit)
    return IdentityProblem::odd_types;
  out.service_name = *name;
  if (auto a = data.find("address"); a != data.end() && !a->is_null()) {
    if (!a->is_string() || a->get_ref<const std::string&>().size() > 64)
      return IdentityProblem::odd_types;
    out.address = *a;
  }
  if (auto p = data.find("port"); p != data.end() && !p->is_null()) {
    const auto port = core::json_integer(*p, 0, 65535);
    if (!port) return IdentityProblem::odd_types;
    out.port = *port;
  }
  if (auto p = data.find("properties"); p != data.end() && !p->is_null()) {
    if (!p->is_object()) return IdentityProblem::odd_types;
    for (const auto& [key, value] : p->items())
      if (!value.is_string()) return IdentityProblem::odd_types;
    out.properties = *p;
  }
  return IdentityProblem::none;
}

void close_later(std::shared_ptr<http::WebSocket> ws) {
  if (!ws->is_open()) return;
  asio::co_spawn(
      http::event_loop(), [ws]() -> asio::awaitable<void> { co_await ws->close(); },
      asio::detached);
}

http::WebSocketClientOptions client_options() {
  const config::Settings& s = config::settings();
  http::WebSocketClientOptions o;
  o.open_timeout = std::chrono::seconds(10);
  if (s.websocket_message_limit) o.message_limit = s.websocket_message_limit;
  if (s.write_timeout > 0)
    o.write_timeout = std::chrono::milliseconds(static_cast<long>(s.write_timeout * 1000));
  return o;
}

}  // namespace

std::size_t link_message_limit() {
  const std::size_t limit = config::settings().websocket_message_limit;
  return limit ? limit : std::size_t(64) << 20;
}

std::string link_error_text(const http::HttpError& e) {
  const std::string detail = e.detail.is_string() ? e.detail.get<std::string>() : e.detail.dump();
  return std::to_string(e.status) + ": " + detail;
}

std::string answer_field_text(const Json& answer, const char* name) {
  if (!answer.is_object()) return "None";
  auto it = answer.find(name);
  return it == answer.end() ? "None" : core::python_str(*it);
}

Json PeerConnectionManager::identification() const {
  return Json{{"type", "identification"}, {"data", zeroconf_manager_.get_status()}};
}

std::shared_ptr<PeerLink> PeerConnectionManager::find(const std::string& key) const {
  for (const auto& link : active_peers_)
    if (link->key == key) return link;
  return nullptr;
}

void PeerConnectionManager::insert(std::shared_ptr<PeerLink> link) {
  link->id = next_link_id_++;
  link->slot_freed = std::make_unique<asio::steady_timer>(http::event_loop());
  active_peers_.push_back(std::move(link));
}

void PeerConnectionManager::remove_link(const std::shared_ptr<PeerLink>& link) {
  auto it = std::find(active_peers_.begin(), active_peers_.end(), link);
  if (it == active_peers_.end()) return;
  active_peers_.erase(it);
  close_later(link->websocket);
  log::info("Peer connection closed: {}", link->key);
  // Long waits end with their link; ordinary requests run out their 10 seconds.
  for (auto& [request_id, pending] : pending_requests_)
    if (pending->link_id == link->id && pending->ends_with_link && !pending->data) {
      pending->data = Json{{"status", false}, {"error", "Peer connection closed"}};
      pending->answered.cancel();
      log::error("Request to {} ({}) ended: the link closed.", link->key, request_id);
    }
}

void PeerConnectionManager::remove_peer(const std::string& peer_name) {
  if (auto link = find(peer_name)) remove_link(link);
}

void PeerConnectionManager::disconnect_all_peers() {
  std::vector<std::string> keys;
  for (const auto& link : active_peers_) keys.push_back(link->key);
  for (const auto& key : keys) remove_peer(key);
}

Json PeerConnectionManager::get_peer_list() const {
  Json list = Json::array();
  for (const auto& link : active_peers_)
    list.push_back(Json{{"name", link->name},
                        {"ip", link->ip},
                        {"port", link->port},
                        {"connected_at", link->connected_at},
                        {"properties", link->properties}});
  return list;
}

asio::awaitable<Json> PeerConnectionManager::send_request_to_peer(std::string peer_name,
                                                                  std::string path,
                                                                  std::string method, Json body,
                                                                  RequestWait wait) {
  auto link = find(peer_name);
  if (!link) throw http::HttpError(404, "Peer not connected");
  const std::string request_id = core::new_uuid4();
  Json message{{"type", "request"},
               {"request_id", request_id},
               {"path", path},
               {"method", method},
               {"body", body.is_null() ? Json::object() : std::move(body)}};
  std::string text = dump(message);
  // The peer would end the link on a message over its limit; the same limit holds here.
  if (const std::size_t limit = link_message_limit(); text.size() > limit)
    throw http::HttpError(413, fmt::format("The request is {} bytes, more than the {} bytes a "
                                           "link message may hold",
                                           text.size(), limit));
  auto pending = std::make_shared<PendingRequest>(co_await asio::this_coro::executor);
  pending->link_id = link->id;
  pending->ends_with_link = wait.ends_with_link;
  pending->answered.expires_after(wait.limit);
  pending_requests_[request_id] = pending;
  struct Forget {
    PeerConnectionManager* m;
    const std::string& id;
    ~Forget() { m->pending_requests_.erase(id); }
  } forget{this, request_id};
  std::shared_ptr<http::WebSocket> socket = link->websocket;
  link.reset();
  if (!co_await socket->send(std::move(text)))
    throw std::runtime_error("the link to " + peer_name + " is closed");
  if (!pending->data) {
    boost::system::error_code ec;
    co_await pending->answered.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (pending->data) co_return std::move(*pending->data);
  log::error("Request to {} ({}) timed out.", peer_name, request_id);
  co_return Json{{"status", false}, {"error", "Request timed out"}};
}

asio::awaitable<Json> PeerConnectionManager::connect_to_peer(Json peer) {
  const std::string name = peer.value("name", "");
  const std::string address = peer.value("address", "");
  const auto port = core::json_integer_as<std::uint16_t>(peer.value("port", Json())).value_or(0);
  if (find(name) || opening_.count(name)) {
    log::warning("Already connected to peer: {}", name);
    co_return Json{{"status", false}, {"message", "Already connected"}};
  }
  opening_.insert(name);
  struct Release {
    std::set<std::string>& s;
    const std::string& n;
    ~Release() { s.erase(n); }
  } release{opening_, name};
  try {
    auto opening = http::open_websocket(address, port, "/ws/share", client_options());
    std::shared_ptr<http::WebSocket> ws = co_await std::move(opening);
    const Json me = zeroconf_manager_.get_status();
    if (!me.value("is_running", false)) {
      log::info("My service name is not set. Cannot identify to peer.");
      co_await ws->close();
      co_return Json{{"status", false}, {"message", "My service name not set"}};
    }
    if (!co_await ws->send(dump(identification())))
      throw std::runtime_error("the peer closed the link before identifying");
    if (find(name)) {  // the peer's own link to this agent came in meanwhile and is kept
      co_await ws->close();
      log::warning("Already connected to peer: {}", name);
      co_return Json{{"status", false}, {"message", "Already connected"}};
    }
    auto link = std::make_shared<PeerLink>();
    link->key = link->name = name;
    link->ip = address;
    link->port = port;
    link->connected_at = local_iso_now();
    link->websocket = ws;
    if (auto p = peer.find("properties"); p != peer.end() && p->is_object()) link->properties = *p;
    link->opened_here = true;
    insert(link);
    log::info("Successfully connected to peer: {}", name);
    asio::co_spawn(http::event_loop(), _handle_peer_messages(link), asio::detached);
    co_return Json{{"status", true}, {"message", "Connected to " + name}};
  } catch (const std::exception& e) {
    log::error("Failed to connect to peer {}: {}", name, e.what());
    co_return Json{{"status", false}, {"message", e.what()}};
  }
}

asio::awaitable<void> PeerConnectionManager::accept_link(http::WebSocket& websocket,
                                                         http::Request& req) {
  const std::string remote = req.remote_address;
  // Peers open links without an Origin; a page in a browser always sends one.
  if (req.header("origin")) {
    co_await websocket.close(1008, "Origin not allowed");
    co_return;
  }
  if (!zeroconf_manager_.is_running()) {
    co_await websocket.close(1008, "Sharing is not on");
    co_return;
  }
  std::optional<std::string> first = co_await websocket.receive();
  if (!first) {
    log::warning("Peer at {} disconnected before identifying.", remote);
    co_return;
  }
  std::optional<Json> message = core::try_parse_json(*first);
  if (!message) {
    log::error("Error during peer identification from {}: the first message is not JSON", remote);
    co_await websocket.close(1011, "Internal Server Error");
    co_return;
  }
  if (!message->is_object() || message->value("type", Json()) != "identification") {
    co_await websocket.close(1002, "Identification message required");
    co_return;
  }
  Json data = message->value("data", Json::object());
  Identity who;
  switch (read_identity(data, who)) {
    case IdentityProblem::no_name:
      co_await websocket.close(1008, "Service name not provided in identification");
      co_return;
    case IdentityProblem::odd_types:
      log::error("Error during peer identification from {}: malformed identification", remote);
      co_await websocket.close(1008, "Malformed identification");
      co_return;
    case IdentityProblem::none:
      break;
  }
  co_await add_incoming_peer(who.service_name, std::move(data), websocket.shared());
}

asio::awaitable<void> PeerConnectionManager::add_incoming_peer(
    std::string peer_name, Json data, std::shared_ptr<http::WebSocket> websocket) {
  Identity who;
  if (read_identity(data, who) != IdentityProblem::none) {
    co_await websocket->close(1008, "Malformed identification");
    co_return;
  }
  const std::string me = zeroconf_manager_.get_status().value("service_name", "");
  auto existing = find(peer_name);
  const bool crossed = existing ? existing->opened_here : opening_.count(peer_name) > 0;
  if (crossed && me < peer_name) {
    // Both agents opened a link at once: the one this agent opened stays.
    log::warning("Already connected to peer: {}", peer_name);
    co_await websocket->close(1008, "Already connected");
    co_return;
  }
  if (existing) remove_link(existing);
  auto link = std::make_shared<PeerLink>();
  link->key = link->name = peer_name;
  link->ip = who.address;
  link->port = who.port;
  link->connected_at = local_iso_now();
  link->websocket = websocket;
  link->properties = who.properties;
  insert(link);
  log::info("Accepted connection from peer: {} at {}", peer_name, who.address);
  if (zeroconf_manager_.is_running()) co_await websocket->send(dump(identification()));
  co_await _handle_peer_messages(link);
}

asio::awaitable<void> PeerConnectionManager::_handle_peer_messages(std::shared_ptr<PeerLink> link) {
  const std::string& peer = link->key;
  for (;;) {
    while (link->in_flight >= kRequestsInFlight) {
      link->slot_freed->expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await link->slot_freed->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::optional<std::string> text = co_await link->websocket->receive();
    if (!text) break;
    std::optional<Json> message = core::try_parse_json(*text);
    if (!message) {
      log::warning("Received non-JSON message from {}: {}", peer, logged(*text));
      continue;
    }
    if (!message->is_object()) {
      log::error("Error with peer {}: a message is not a JSON object", peer);
      break;
    }
    const Json type = message->value("type", Json());
    if (type == "disconnect") {
      log::info("Received disconnect request from peer: {}", peer);
      break;
    }
    if (type == "identification") {
      Json data = message->value("data", Json::object());
      Identity who;
      if (read_identity(data, who) != IdentityProblem::none) {
        log::error("Error with peer {}: malformed identification", peer);
        break;
      }
      log::info("Received identification from {}", who.service_name);
      if (find(link->key) == link) {
        link->name = who.service_name;
        link->ip = who.address;
        link->port = who.port;
        link->properties = who.properties;
      }
    } else if (type == "request") {
      ++link->in_flight;
      asio::co_spawn(http::event_loop(), _process_rpc_request(link, std::move(*message)),
                     asio::detached);
    } else if (type == "response") {
      const Json id = message->value("request_id", Json());
      auto it = id.is_string() ? pending_requests_.find(id) : pending_requests_.end();
      // Matched by id and by the link it went out on: another peer cannot answer it.
      if (it != pending_requests_.end() && it->second->link_id == link->id) {
        it->second->data = message->value("data", Json());
        it->second->answered.cancel();
        pending_requests_.erase(it);
      }
    } else {
      log::info("Message from {}: {}", peer, logged(*text));
    }
  }
  remove_link(link);
}

asio::awaitable<void> PeerConnectionManager::_process_rpc_request(std::shared_ptr<PeerLink> link,
                                                                  Json message) {
  const Json request_id = message.value("request_id", Json());
  const Json path_value = message.value("path", Json());
  const std::string path =
      path_value.is_string() ? path_value.get<std::string>() : dump(path_value);
  const Json method_value = message.value("method", Json("GET"));
  const std::string method = method_value.is_string() ? method_value.get<std::string>() : "";
  const Json body = message.value("body", Json::object());
  http::BackgroundJobs after;
  Json data;
  try {
    asio::awaitable<Json> serving =
        serve_catalogue_request(pipeline_, link->key, path, method, body, after);
    data = co_await std::move(serving);
  } catch (const std::exception& e) {
    log::error("Error processing RPC request for path '{}': {}", logged(path), e.what());
    data = Json{{"status", false}, {"error", "Internal Server Error"}, {"message", e.what()}};
  }
  Json response{{"type", "response"}, {"request_id", request_id}, {"data", std::move(data)}};
  std::string text = dump(response);
  if (text.size() > link_message_limit()) {
    // The requester would end the link on it: a short refusal goes instead.
    log::error("The answer to RPC request for path '{}' is {} bytes, over the link's limit",
               logged(path), text.size());
    response["data"] = Json{{"status", false},
                            {"error", "Answer too large"},
                            {"message", fmt::format("The answer is {} bytes, more than the {} "
                                                    "bytes a link message may hold",
                                                    text.size(), link_message_limit())}};
    text = dump(response);
  }
  if (!co_await link->websocket->send(std::move(text)))
    log::error("Failed to send RPC response to {}: the link is closed", link->key);
  --link->in_flight;
  link->slot_freed->cancel();
  // A run that the request asked for starts after its answer, as after an HTTP answer.
  if (!after.empty()) co_await http::run_background_jobs(after);
}

}  // namespace pemrox::share
