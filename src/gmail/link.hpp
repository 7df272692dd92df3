#pragma once
// Linking a Gmail account: the OAuth 2.0 authorisation-code flow of an installed application with
// a loopback redirect, PKCE (S256) and a random state, run on a thread of its own.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gmail/credentials.hpp"

namespace pemrox::gmail {

// The agent's client at Google: the "installed" (or "web") object of keys/gmail.json.
struct ClientConfig {
  std::string client_id;
  std::string client_secret;
  std::string auth_uri;
  std::string token_uri;
};
inline constexpr const char* kClientSecretFile = "keys/gmail.json";
// GmailError naming what is missing or unreadable.
ClientConfig read_client_config(const std::filesystem::path& path);

// The consent page's address for this client, redirect, state and PKCE challenge.
std::string consent_url(const ClientConfig& client, const std::string& redirect_uri,
                        const std::string& state, const std::string& code_challenge);
// BASE64URL(SHA-256(verifier)) without padding.
std::string pkce_challenge(const std::string& verifier);

struct LinkOutcome {
  bool finished = false;  // false: the wait ended first; the flow was abandoned
  std::optional<Credentials> credentials;
  std::string error;  // why the flow ended without credentials ("" when it did not say)
};

// The sign-in itself, on its own thread: credentials, or an error whose text says why.
// `timed_out` tells that nothing arrived before `deadline`.
struct FlowResult {
  std::optional<Credentials> credentials;
  std::string error;
  bool timed_out = false;
};
using FlowBody = std::function<FlowResult(std::chrono::steady_clock::time_point deadline)>;

// The OAuth flow: client file, loopback listener until `deadline`, consent page, code exchange.
FlowResult google_sign_in(std::chrono::steady_clock::time_point deadline);

// The Gmail link's flows, each on a thread of its own. A flow that outlives its wait (a token
// exchange under way takes up to 10 s more) is joined on the worker pool as soon as it ends; the
// owner's stop joins what is still finishing. Built before the routes, destroyed after the worker
// pool has been joined.
class LinkFlows {
 public:
  LinkFlows();
  ~LinkFlows();  // join_link_flows
  LinkFlows(const LinkFlows&) = delete;
  LinkFlows& operator=(const LinkFlows&) = delete;

  // Starts the flow and waits for it up to `wait`. The flow's listener closes when the wait ends,
  // whatever it is doing, and an abandoned flow's outcome goes nowhere.
  LinkOutcome run_link_flow(std::chrono::milliseconds wait, FlowBody body = google_sign_in);

  // Joins the threads of flows still finishing: the agent's stop.
  void join_link_flows();

  // Flow threads started and not yet joined.
  std::size_t unjoined() const;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the joins handed to the worker pool
};

}  // namespace pemrox::gmail
