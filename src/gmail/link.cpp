/*
 * Obtains Gmail credentials through a browser sign-in and keeps its thread from blocking the
 * caller past a deadline. google_sign_in reads the client file, opens a loopback listener, sends
 * the browser to the consent page, lets judge sort the incoming requests and exchanges the
 * received code for tokens. run_link_flow runs such a body on a new thread, and the two meet in a
 * Shared record under its mutex. If the wait ends first, the thread moves to LinkFlows::State, and
 * either the worker pool or join_link_flows joins it. Lock order is the flow's mutex first, then
 * the State's.
 */
#include "gmail/link.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "crypto/digest.hpp"
#include "http/loopback.hpp"
#include "http/runtime.hpp"
#include "platform/browser.hpp"
#include "platform/random.hpp"

namespace pemrox::gmail {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Bounds of the exchange of the code for tokens.
constexpr auto kExchangeTimeout = std::chrono::seconds(10);
constexpr std::size_t kClientFileLimit = 1 << 20;

// Base64 turns 3 bytes into 4 characters, so 24 bytes give 32 characters and 48 give 64, the
// latter within the 43 to 128 that PKCE allows for a verifier.
std::string random_url_text(std::size_t bytes) {
  std::string raw(bytes, '\0');
  platform::random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  std::string text = core::base64url_encode(raw);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Absent, null, non-text and empty values are all reported as missing, so a ClientConfig never
// holds an empty field.
std::string required(const Json& section, const char* name) {
  auto it = section.find(name);
  if (it == section.end() || !it->is_string() || it->get<std::string>().empty())
    throw GmailError("ValueError", std::string("Client secrets is missing ") + name + ".");
  return it->get<std::string>();
}

// One flow's outcome, between its thread and its waiter.
struct Shared {
  // Guards every other member; the flow's thread and its waiter both hold it when they read or
  // write them.
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  FlowResult result;
  std::optional<std::uint64_t> abandoned_as;  // set when the waiter gave up on it
};

// What one request to the listener means for the flow.
struct Redirect {
  std::string state;
  std::string code;
  std::optional<std::string> code_received;
  std::optional<std::string> failure;  // the flow ends with this error
};

const char* kDonePage = "인증이 완료되었습니다. 이 창을 닫아도 됩니다.";

// The last member of the Answer is true exactly where r has received a code or a failure. Other
// answers are false and leave the flow's outcome open, so a stray request does not end the
// sign-in.
http::LoopbackListener::Answer judge(const http::LoopbackListener::Incoming& in,
                                     const std::string& state, Redirect& r) {
  using Answer = http::LoopbackListener::Answer;
  // Browsers also ask for things like /favicon.ico on their own; those get a 404 and change
  // nothing.
  if (in.path != "/") return Answer{404, "Not found.", false};
  if (in.method != "GET") return Answer{405, "Method not allowed.", false};
  std::optional<std::string> got_state, code, error;
  for (const auto& [k, v] : in.params) {
    auto* slot = k == "state" ? &got_state : k == "code" ? &code : k == "error" ? &error : nullptr;
    if (!slot) continue;  // scope, authuser and the like
    // With two values for one name there is no telling which one counts, so neither is used.
    if (*slot) return Answer{400, "The sign-in answer names a parameter twice.", false};
    *slot = v;
  }
  // Checked before error and code, so that neither is believed unless the answer carries this
  // flow's own state.
  if (!got_state || *got_state != state) {
    r.failure = "OAuth state mismatch: the answer did not come from this sign-in";
    return Answer{400, "This sign-in answer does not belong to the sign-in under way.", true};
  }
  if (error) {
    r.failure = "Authorization failed: " + *error;
    return Answer{200, "로그인이 취소되었습니다. 이 창을 닫아도 됩니다.", true};
  }
  if (!code || code->empty()) return Answer{400, "The sign-in answer has no code.", false};
  r.code_received = *code;
  return Answer{200, kDonePage, true};
}

}  // namespace

// Never lets a std::exception out: each failure becomes the text in out.error, with
// out.credentials left empty.
FlowResult google_sign_in(SteadyClock::time_point deadline) {
  FlowResult out;
  try {
    const ClientConfig client = read_client_config(kClientSecretFile);
    // Both addresses are checked before the browser opens, so the user is not asked to consent to
    // a flow whose exchange would then be refused.
    require_secure_url(client.auth_uri, "auth_uri");
    require_secure_url(client.token_uri, "token_uri");
    // The listener must exist before the consent address is built, because its port is part of
    // redirect_uri. The same redirect_uri is sent again in the exchange, where OAuth requires it
    // to match.
    http::LoopbackListener listener;
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
    const std::string state = random_url_text(24);
    const std::string verifier = random_url_text(48);
    platform::open_in_default_browser(
        consent_url(client, redirect_uri, state, pkce_challenge(verifier)));
    Redirect redirect;
    listener.serve(deadline, [&](const auto& in) { return judge(in, state, redirect); });
    // Tested before the missing code, since a refused sign-in has no code either and would
    // otherwise be reported as a time-out.
    if (redirect.failure) throw GmailError("OAuthError", *redirect.failure);
    // The listener's deadline is the waiter's: a flow that got nothing ended by the same time-out,
    // whichever of the two noticed it first.
    if (!redirect.code_received) {
      // Set before the throw: the handler below fills in only the error text, so the flag
      // survives.
      out.timed_out = true;
      throw GmailError("OAuthError", "no authorization code arrived");
    }
    Credentials c;
    c.token_uri = client.token_uri;
    c.client_id = client.client_id;
    c.client_secret = client.client_secret;
    request_tokens(c,
                   {{"grant_type", "authorization_code"},
                    {"code", *redirect.code_received},
                    {"redirect_uri", redirect_uri},
                    {"client_id", client.client_id},
                    {"client_secret", client.client_secret},
                    {"code_verifier", verifier}},
                   kExchangeTimeout);
    // Without a refresh token the link would last only as long as the first access token.
    if (!c.refreshable())
      throw GmailError("OAuthError", "Google granted no refresh token (offline access)");
    out.credentials = std::move(c);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

ClientConfig read_client_config(const std::filesystem::path& path) {
  std::string text;
  try {
    text = core::read_file(path, kClientFileLimit);
  } catch (const std::exception& e) {
    throw GmailError("OSError", e.what());
  }
  auto info = core::try_parse_json(text);
  if (!info || !info->is_object())
    throw GmailError("ValueError", "Client secrets must be a JSON object");
  // Points into info, which therefore has to stay alive and unchanged until the return. When both
  // objects are present, "installed" wins over "web".
  const Json* section = nullptr;
  for (const char* kind : {"installed", "web"})
    if (auto it = info->find(kind); it != info->end() && it->is_object()) {
      section = &*it;
      break;
    }
  if (!section)
    throw GmailError("ValueError", "Client secrets must be for a web or installed app.");
  return ClientConfig{required(*section, "client_id"), required(*section, "client_secret"),
                      required(*section, "auth_uri"), required(*section, "token_uri")};
}

std::string pkce_challenge(const std::string& verifier) {
  // The 32-byte digest encodes to 44 characters including one '=', leaving 43 after trimming.
  std::string text = core::base64url_encode(crypto::sha256(verifier));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string consent_url(const ClientConfig& client, const std::string& redirect_uri,
                        const std::string& state, const std::string& code_challenge) {
  // An auth_uri that already has a query is extended with '&' rather than given a second '?'.
  const char separator = client.auth_uri.find('?') == std::string::npos ? '?' : '&';
  return client.auth_uri + separator +
         central::form_encode({{"response_type", "code"},
                               {"client_id", client.client_id},
                               {"redirect_uri", redirect_uri},
                               {"scope", kScope},
                               {"state", state},
                               {"code_challenge", code_challenge},
                               {"code_challenge_method", "S256"},
                               {"access_type", "offline"},
                               {"prompt", "consent"}});
}

// Abandoned flows' threads until they are joined.
struct LinkFlows::State {
  // Guards the members below; it is released while a thread is being joined, as that can take
  // long.
  std::mutex mutex;
  std::condition_variable joined;
  std::map<std::uint64_t, std::thread> abandoned;
  std::size_t joining = 0;  // taken out of `abandoned` and being joined
  std::uint64_t next_id = 1;

  // Joins the flow if it is still here (the stop may have taken it first).
  void join(std::uint64_t id) {
    std::thread t;
    {
      std::lock_guard lock(mutex);
      auto it = abandoned.find(id);
      if (it == abandoned.end()) return;
      t = std::move(it->second);
      abandoned.erase(it);
      // Counted in the same locked step that empties the map entry, so join_link_flows finds the
      // thread either in the map or in this count.
      ++joining;
    }
    t.join();
    std::lock_guard lock(mutex);
    --joining;
    joined.notify_all();
  }
};

LinkFlows::LinkFlows() : state_(std::make_shared<State>()) {}

LinkFlows::~LinkFlows() { join_link_flows(); }

LinkOutcome LinkFlows::run_link_flow(std::chrono::milliseconds wait, FlowBody body) {
  auto shared = std::make_shared<Shared>();
  const auto deadline = SteadyClock::now() + wait;
  // The thread holds shared and the State by shared_ptr, so both outlive this call if it gives up.
  // A thread cannot join itself, which is why an abandoned one posts its join to the worker pool
  // as its last act.
  std::thread running([shared, deadline, body = std::move(body), owner = state_] {
    FlowResult result;
    try {
      result = body(deadline);
    } catch (const std::exception& e) {
      result.error = e.what();
    }
    std::optional<std::uint64_t> abandoned_as;
    {
      std::lock_guard lock(shared->mutex);
      shared->finished = true;
      shared->result = std::move(result);
      abandoned_as = shared->abandoned_as;
      shared->changed.notify_all();
    }
    // Nobody waits for this thread any more: it is joined as soon as it has ended.
    if (abandoned_as)
      boost::asio::post(http::worker_pool(), [owner, id = *abandoned_as] { owner->join(id); });
  });
  std::unique_lock lock(shared->mutex);
  // The predicate is tested once more at the deadline, so a flow that finished just in time still
  // counts.
  if (!shared->changed.wait_until(lock, deadline, [&] { return shared->finished; })) {
    // Still under the flow's lock: its end sees the hand-over or none of it.
    std::lock_guard keep(state_->mutex);
    const std::uint64_t id = state_->next_id++;
    state_->abandoned.emplace(id, std::move(running));
    shared->abandoned_as = id;
    return LinkOutcome{};
  }
  FlowResult& r = shared->result;
  // A flow that reports timed_out is returned as not finished, just like an abandoned one, though
  // its thread is joined here.
  LinkOutcome done{!r.timed_out, std::move(r.credentials), std::move(r.error)};
  lock.unlock();
  running.join();  // it has set its outcome and is returning
  return done;
}

void LinkFlows::join_link_flows() {
  std::map<std::uint64_t, std::thread> threads;
  std::unique_lock lock(state_->mutex);
  // Taking the whole map makes a join posted by one of these flows find nothing and return, so no
  // thread is joined twice.
  threads.swap(state_->abandoned);
  lock.unlock();
  for (auto& [id, t] : threads) t.join();
  // Threads the worker pool had already taken out are not in the swapped map; this waits until
  // their joins are done.
  lock.lock();
  state_->joined.wait(lock, [&] { return state_->joining == 0; });
}

// A flow whose caller is still waiting in run_link_flow is not included, as it enters the map only
// when abandoned.
std::size_t LinkFlows::unjoined() const {
  std::lock_guard lock(state_->mutex);
  return state_->abandoned.size() + state_->joining;
}

}  // namespace pemrox::gmail
