#pragma once
// Peer storage transfer: a linked peer browses this agent's storage folder and moves single
// files in and out of it, Base64-encoded inside one link message; the console's endpoints pass
// the same requests on to a peer.
//
// The served area is `storage/` and everything below it except `storage/token/` (mail account
// tokens). A requested path is joined to the storage folder and normalised, and the rule is
// applied to it by whole path components; then it is resolved from a descriptor of the storage
// folder in one step and used through the descriptors found, so neither `..`, an absolute path,
// a sibling whose name starts with "storage" nor a link that points out of the area (or into the
// token folder), even one swapped in while the request runs, reaches anything outside it.
#include <optional>
#include <string>

#include "core/pyjson.hpp"
#include "http/router.hpp"
#include "share/peers.hpp"

namespace pemrox::share {

// The answer to "/storage/browse", "/storage/download" or "/storage/upload"; nothing for any
// other path. Blocking (files): call it off the event loop.
std::optional<Json> serve_storage_request(const std::string& path, const Json& body);

// POST /peer/{peer_name}/storage/browse, /download and /upload (under /share), passed on over
// the links of `peer_manager`.
void add_storage_routes(http::Routes routes, PeerConnectionManager& peer_manager);

}  // namespace pemrox::share
