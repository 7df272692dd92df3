#pragma once
// Linking a Gmail account: the OAuth 2.0 authorisation-code flow of an installed application with
// a loopback redirect, PKCE (S256) and a random state, run on a thread of its own.
#include <chrono>
#include <filesystem>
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

// Starts the flow on a thread of its own and waits for it up to `wait`. The flow's listener closes
// when the wait ends, whatever it is doing, and an abandoned flow's outcome goes nowhere; its
// thread (a token exchange under way takes up to 10 s more) is joined by join_link_flows.
LinkOutcome run_link_flow(std::chrono::milliseconds wait);

// Joins the threads of abandoned flows: the agent's shutdown.
void join_link_flows();

}  // namespace pemrox::gmail
