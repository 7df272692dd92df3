// GET /share/start, /share/find, /share/status, /share/stop, /share/connect, /share/disconnect,
// /share/peer, POST /share/peer/{peer_name}/request, and the /ws/share socket; the execution
// and storage routes come from their own files.
#include "share/routes.hpp"

#include "config/settings.hpp"
#include "core/log.hpp"
#include "http/runtime.hpp"
#include "share/execute.hpp"
#include "share/peers.hpp"
#include "share/route_docs.hpp"
#include "share/storage.hpp"
#include "share/zeroconf.hpp"

namespace pemrox::share {
namespace {

namespace asio = boost::asio;

// Three outcomes reach the caller as ordinary JSON answers told apart by `status` and `message`:
// started, already running, and a failed registration. An exception of another type than
// RegistrationFailed is not caught here and leaves the handler.
http::Response start_share(http::Request& req, Share& share) {
  const std::string service_name = req.query("service_name");
  try {
    // A false result means a service is already up, so a second start under another name changes
    // nothing until /stop has been called. The port comes from the settings, not from the request.
    if (!share.zeroconf_manager.start_service(service_name, config::settings().port))
      return Json{{"status", false}, {"message", "Service is already running."}};
  } catch (const RegistrationFailed& e) {
    // The reason goes into the log and into the answer, so the caller sees why the name could not
    // be announced.
    log::error("Zeroconf service '{}' could not be registered: {}", service_name, e.what());
    return Json{{"status", false},
                {"message",
                 "Zeroconf service '" + service_name + "' could not be registered: " + e.what()}};
  }
  return Json{{"status", true}, {"message", "Zeroconf service '" + service_name + "' started."}};
}

// Browses anew on every call and keeps no result. The peer manager is handed in so that the browse
// can take the existing links into account.
asio::awaitable<http::Response> find_share(Share& share) {
  Json peers = co_await share.zeroconf_manager.find_services(share.peer_manager);
  co_return Json{{"status", true}, {"peers", std::move(peers)}};
}

// Wraps the manager's own record under `data`. The outer `status` is true even when the service is
// stopped; whether it runs is told by `is_running` inside the record.
asio::awaitable<http::Response> share_status(Share& share) {
  Json data = share.zeroconf_manager.get_status();
  co_return Json{{"status", true}, {"data", std::move(data)}};
}

// Links go first, then the announcement. The links are closed even when no service was running, in
// which case the answer still has status false.
asio::awaitable<http::Response> stop_share(Share& share) {
  // Called directly rather than inside the blocking job below, because the peer manager's members
  // must run on the event loop.
  share.peer_manager.disconnect_all_peers();
  // Withdrawing the service may block, so it is handed to run_blocking and awaited, leaving the
  // event loop free for other requests. The captured reference stays valid because the Share
  // outlives its routes.
  const bool stopped =
      co_await http::run_blocking([&share] { return share.zeroconf_manager.stop_service(); });
  if (!stopped) co_return Json{{"status", false}, {"message", "Service is not running."}};
  co_return Json{{"status", true},
                 {"message", "Zeroconf service stopped and all peers disconnected."}};
}

// Takes a name rather than an address, so each connect pays for a fresh browse before the link is
// opened. A peer that the browse does not return cannot be linked this way, even if an earlier
// /find listed it.
asio::awaitable<http::Response> connect_share(http::Request& req, Share& share) {
  const std::string service_name = req.query("service_name");
  Json peers = co_await share.zeroconf_manager.find_services(share.peer_manager);
  // The name must match exactly, including case, and the first match wins. A record without a name
  // compares as an empty text instead of throwing.
  for (const Json& peer : peers)
    if (peer.value("name", "") == service_name) {
      // The link attempt's own `status` and `message` become the answer, so a peer that was found
      // but could not be linked is reported with the manager's reason, not as "Peer not found".
      Json answer = co_await share.peer_manager.connect_to_peer(peer);
      co_return answer;
    }
  co_return Json{{"status", false}, {"message", "Peer not found"}};
}

// remove_peer returns nothing, so an unknown name gets the same answer as a closed link. Repeating
// the call is harmless.
asio::awaitable<http::Response> disconnect_share(http::Request& req, Share& share) {
  const std::string service_name = req.query("service_name");
  share.peer_manager.remove_peer(service_name);
  co_return Json{{"status", true}, {"message", "Disconnected from peer: " + service_name}};
}

// Reads the link table without suspending, so the list is one consistent state of it; sockets are
// left out by get_peer_list.
asio::awaitable<http::Response> peer_list(Share& share) {
  Json peers = share.peer_manager.get_peer_list();
  co_return Json{{"status", true}, {"peers", std::move(peers)}};
}

// Checks the shape of the request here, before anything is sent, and leaves the meaning of path,
// method and body to the peer. For example, {"path": "/log", "body": {"limit": 5}} is sent as a
// GET of /log with that body.
asio::awaitable<http::Response> peer_request(http::Request& req, Share& share) {
  const std::string peer_name = req.path_param("peer_name");
  const Json body = req.json_object();
  // A missing path becomes a JSON null, which fails the text test below and gives the same 400 as
  // an empty path.
  const Json path = body.value("path", Json());
  // The type test must stay first: get_ref throws a JSON type error on a value that is not a
  // string, and that would bypass the 400.
  if (!path.is_string() || path.get_ref<const std::string&>().empty())
    throw http::HttpError(400, "Path is required");
  // The default applies when the key is absent. An explicit null stays null and is refused by the
  // next check, unlike a null body.
  const Json method = body.value("method", Json("GET"));
  if (!method.is_string()) throw http::HttpError(400, "Method must be a text");
  Json inner = body.value("body", Json());
  // Null stands for "no body", whether the field was absent or null. Arrays, numbers and texts are
  // refused because the protocol's body is an object.
  if (!inner.is_null() && !inner.is_object()) throw http::HttpError(400, "Body must be an object");
  try {
    // `path` and `method` convert from JSON to strings here, which would throw had the checks
    // above not proved their type. No wait is given, so the default of 10 seconds holds. A
    // time-out comes back as a normal value with status false, not as an exception.
    Json data = co_await share.peer_manager.send_request_to_peer(peer_name, path, method, inner);
    co_return data;
  } catch (const http::HttpError&) {
    // Kept ahead of the general handler so that the link's 404 and 413 reach the caller with their
    // own codes instead of becoming a 500.
    throw;
  } catch (const std::exception& e) {
    log::error("RPC request to {} failed: {}", peer_name, e.what());
    throw http::HttpError(500, e.what());
  }
}

}  // namespace

namespace doc = http::doc;

namespace {

// One schema for the TXT properties of a found peer, of this agent's status and of a listed link,
// so the three descriptions stay alike.
Json txt_properties() { return doc::object({{"version", doc::string()}, {"host", doc::string()}}); }

// The second list names the required fields. `properties` is not in it, so a record without them
// still fits the schema.
Json found_record() {
  return doc::object({{"name", doc::string("the service name")},
                      {"address", doc::string("IPv4")},
                      {"port", doc::integer()},
                      {"properties", txt_properties()}},
                     {"name", "address", "port"});
}

// The query parameter of /start, /connect and /disconnect. The name and example are the same for
// all three; `what` tells whose name is meant.
http::Param service_name(const char* what) {
  return doc::query_str("service_name", what).example_value("agent-demo");
}

}  // namespace

// Lies outside the unnamed namespace because the storage routes use it too. The text must match
// the `{peer_name}` placeholder in the route paths and the name the handlers pass to path_param.
http::Param peer_name_param() {
  return doc::path_str("peer_name", "the link's key: the peer's service name as connected")
      .example_value("agent-demo");
}

// Builds a schema, not an answer: nothing here runs when a request is served. The link's refusals
// arrive as plain JSON in place of the expected data, so each route that passes a peer's answer on
// has to document both shapes.
Json peer_answer(const char* what, Json answer) {
  const Json link_refusal = doc::closed(doc::object(
      {{"status", doc::boolean("false")},
       {"error", doc::string("Request timed out, Peer connection closed, Not Found, Internal "
                             "Server Error or Answer too large")},
       {"message", doc::string("the reason, where there is one")}},
      {"status", "error"}));
  // The given text is put in front of the time-out note, so "the file written" becomes "the file
  // written; {...} when the peer does not answer within 10 seconds". The 10 is literal text and
  // must be changed together with kRequestTimeout.
  return doc::with_description(
      doc::any_of({std::move(answer), link_refusal}),
      std::string(what) +
          "; {\"status\": false, \"error\": \"Request timed out\"} when the peer does not "
          "answer within 10 seconds");
}

// The same two-field shape that storage requests return from their failure helper.
Json refusal() { return doc::closed(doc::message_answer()); }

// All fields but `log_id` may be null. `contents` and `output` are JSON held as text, so a reader
// has to parse them a second time.
Json log_row() {
  return doc::row({{"log_id", doc::integer()},
                   {"worker_id", doc::nullable(doc::string())},
                   {"workflow_id", doc::nullable(doc::string())},
                   {"session_id", doc::nullable(doc::string())},
                   {"started_at", doc::nullable(doc::string())},
                   {"finished_at", doc::nullable(doc::string())},
                   {"status", doc::nullable(doc::string())},
                   {"duration_ms", doc::nullable(doc::number())},
                   {"saved", doc::nullable(doc::integer())},
                   {"contents", doc::nullable(doc::string("the step records, JSON text"))},
                   {"output", doc::nullable(doc::string("the output record, JSON text"))}});
}

// Each entry pairs a handler with its documentation, so a change to a handler's answer needs the
// schema beside it changed as well. The small lambdas return the handler's awaitable without
// waiting for it; the request must therefore live until that awaitable has finished.
void add_share_routes(http::Routes r, Share& share) {
  // Capturing `s` by reference binds the handlers to the Share itself, not to this local name, so
  // they stay valid after the function returns for as long as the Share lives.
  auto& s = share;
  r.get("/start", [&s](http::Request& req) { return start_share(req, s); },
        {.summary = "Start the share service",
         .description = "Announces this agent on the local network (mDNS) under the given name "
                        "and accepts peer links from then on.",
         .params = {service_name("the name to announce")},
         .answer = doc::message_answer()})
      .get_async("/find", [&s](http::Request&) { return find_share(s); },
                 {.summary = "Find peers",
                  .description = "Browses the local network for about a second and lists the other "
                                 "agents found, without this one and without linked peers.",
                  .answer = doc::status_answer({{"peers", doc::array(found_record())}}, {"peers"})})
      .get_async(
          "/status", [&s](http::Request&) { return share_status(s); },
          {.summary = "The share service's state",
           .description = "This agent's own status record: whether its share service runs, "
                          "under which name, address and port.",
           .answer = doc::status_answer(
               {{"data", doc::closed(doc::object({{"is_running", doc::boolean()},
                                                  {"service_name", doc::nullable(doc::string())},
                                                  {"address", doc::nullable(doc::string())},
                                                  {"port", doc::nullable(doc::integer())},
                                                  {"properties", txt_properties()}},
                                                 {"is_running"}))}},
               {"data"})})
      .get_async("/stop", [&s](http::Request&) { return stop_share(s); },
                 {.summary = "Stop the share service",
                  .description = "Closes every peer link and withdraws the mDNS announcement.",
                  .answer = doc::message_answer()})
      .get_async(
          "/connect", [&s](http::Request& req) { return connect_share(req, s); },
          {.summary = "Link to a peer",
           .description = "Finds the peer by its service name (a browse of about a second) and "
                          "opens a peer link to its /ws/share; needs this agent's own share "
                          "service running.",
           .params = {service_name("the peer's service name")},
           .answer = doc::message_answer()})
      .get_async(
          "/disconnect", [&s](http::Request& req) { return disconnect_share(req, s); },
          {.summary = "Close a peer link",
           .description = "Closes the link to the named peer, if there is one; always status "
                          "true.",
           .params = {service_name("the peer's link key")},
           .answer = doc::message_answer()})
      .get_async(
          "/peer", [&s](http::Request&) { return peer_list(s); },
          {.summary = "List peer links",
           .description = "Every open peer link.",
           .answer = doc::status_answer(
               {{"peers",
                 doc::array(doc::row({{"name", doc::string()},
                                      {"ip", doc::string()},
                                      {"port", doc::integer()},
                                      {"connected_at", doc::string("ISO 8601, to the microsecond")},
                                      {"properties", txt_properties()}}))}},
               {"peers"})})
      .post_async(
          "/peer/{peer_name}/request", [&s](http::Request& req) { return peer_request(req, s); },
          {.summary = "Send a request over a peer link",
           .description = "Sends one request of the share protocol (see /ws/share) to the peer "
                          "and answers the peer's data unchanged.",
           .params = {peer_name_param()},
           .body = doc::json_body(
               doc::object({{"path", doc::string("a path of the share protocol's catalogue")},
                            {"method", doc::string("GET (default) or POST")},
                            {"body", doc::object({})}},
                           {"path"}),
               Json{{"path", "/dashboard"}}),
           .answer = peer_answer("the peer's answer: what the path's local route answers there",
                                 doc::object({})),
           .answers = {{400, "No path, or a method or body of the wrong type."},
                       {404, "No link by the name: detail \"Peer not connected\"."},
                       {413, "A request larger than a link message may be."}}});
  add_execute_routes(r, share);
  // Storage routes just send requests over links, so they get the peer manager alone and not the
  // whole Share.
  add_storage_routes(r, share.peer_manager);
}

// The long description is the written form of the protocol for other agents. Its paths, fields and
// defaults are plain text that nothing checks against the serving code, so both must be changed
// together.
void add_share_socket_route(http::Routes r, Share& share) {
  r.websocket(
      "",
      [&peers = share.peer_manager](http::WebSocket& ws, http::Request& req) {
        // Passes the awaitable on, so the socket and the request, both taken by reference, must
        // outlive the link that accept_link serves. `peers` refers to a member of the Share, which
        // can be neither copied nor assigned, so its address does not change.
        return peers.accept_link(ws, req);
      },
      {.summary = "The peer link: another agent's end of the share protocol.",
       .description =
           "Open to other hosts, and accepted only while this agent's share service runs. "
           "Every message is one text frame holding one JSON object with a `type`:\n"
           "- `identification`: `{\"type\": \"identification\", \"data\": {is_running, "
           "service_name, address, port, properties: {version, host}}}`: the sender's own "
           "status record, sent first by the side that opened the link (a link whose first "
           "message is not one is closed) and by the accepting side in return.\n"
           "- `request`: `{\"type\": \"request\", \"request_id\": a UUID, \"path\", "
           "\"method\": GET or POST, \"body\": object}`.\n"
           "- `response`: `{\"type\": \"response\", \"request_id\", \"data\"}`: the "
           "answer to the request of that id; a request not answered in 10 seconds gives "
           "`{\"status\": false, \"error\": \"Request timed out\"}` to its sender.\n"
           "- `disconnect`: `{\"type\": \"disconnect\"}`: ends the link at its receiver.\n\n"
           "The paths a request may name, with the body fields it reads (defaults in "
           "brackets); each answers what the same local route answers:\n"
           "- `/dashboard`: none (GET /dashboard)\n"
           "- `/workflow`: is_active [전체], limit [20], offset [0] (GET /workflow)\n"
           "- `/workflow/action`: workflow_id, force [false] (GET /workflow/action)\n"
           "- `/workflow/requirements`: method GET: workflow_id; method POST: workflow_id, "
           "requirements [[]]\n"
           "- `/workflow/detail`: workflow_id (GET /workflow/detail)\n"
           "- `/log`: limit [20], offset [0], keyword [\"\"] (GET /log)\n"
           "- `/log/summary`: type [daily] (GET /log/summary)\n"
           "- `/log/detail`: log_id (GET /log/detail)\n"
           "- `/share/receive-execute`: workflow_id, worker_info (POST /share/receive-execute)\n"
           "- `/storage/browse`: path [\"\"]: `{status, path, data: [{name, type, size}]}`\n"
           "- `/storage/download`: path: `{status, filename, data: Base64, size}`\n"
           "- `/storage/upload`: path, data (Base64): `{status, message, path, size}`\n"
           "Any other path: `{\"status\": false, \"error\": \"Not Found\", \"message\": "
           "\"Path '...' not found.\"}`."});
}

// Asks the discovery side alone; open peer links do not count.
bool Share::share_service_running() const { return zeroconf_manager.is_running(); }

// Follows the order of stop_share but drops stop_service's result, since at shutdown a service
// that never ran is no failure. The job uses `this`, so the Share must stay alive until the
// awaitable completes.
asio::awaitable<void> Share::close_share() {
  peer_manager.disconnect_all_peers();
  co_await http::run_blocking([this] { zeroconf_manager.stop_service(); });
}

}  // namespace pemrox::share
