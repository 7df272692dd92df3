#include "central/client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <unordered_set>

#include "config/settings.hpp"
#include "config/version.hpp"
#include "core/text.hpp"
#include "platform/net.hpp"

namespace pemrox::central {
namespace {

// The connection's socket, made close-on-exec from its first moment (no program the agent starts
// may inherit it).
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = platform::open_socket(address->family, address->socktype, address->protocol);
  return fd >= 0 ? static_cast<curl_socket_t>(fd) : CURL_SOCKET_BAD;
}

const std::string kUserAgent = std::string("pemrox-agent/") + config::kVersion;

struct Sink {
  std::string data;
  std::size_t limit;
  bool overflow = false;
};

std::size_t on_data(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  if (sink->data.size() + bytes > sink->limit) {
    sink->overflow = true;
    return 0;
  }
  sink->data.append(ptr, bytes);
  return bytes;
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// The base of the run event and, separately, of authorisation; in development mode the two local
// addresses, unless a development base is set.
std::string base(bool run_event) {
  const auto& s = config::settings();
  if (!s.dev) return s.central_url;
  if (!s.dev_central_url.empty()) return s.dev_central_url;
  return run_event ? "http://127.0.0.1:8000" : "http://localhost:8000";
}

// The calls in flight, each waiting in its own multi handle, so that a stop can wake and abandon
// them; at most one per thread that calls out.
struct InFlight {
  std::mutex mutex;
  std::unordered_set<CURLM*> calls;
  bool abandoned = false;
};
InFlight& in_flight() {
  static InFlight calls;
  return calls;
}

bool abandoned() {
  InFlight& f = in_flight();
  std::lock_guard lock(f.mutex);
  return f.abandoned;
}

// What the calls share: open connections (kept alive between calls to the same server), resolved
// names and TLS sessions. libcurl bounds its connection cache itself.
class Shared {
 public:
  Shared() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    for (curl_lock_data d :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
      curl_share_setopt(share_, CURLSHOPT_SHARE, d);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::mutex mutexes_[kLocks];
};

// Made at the first call and kept for the process's life (the process ends without running
// destructors).
CURLSH* shared_handle() {
  static Shared* shared = new Shared();
  return shared->get();
}

// One easy handle driven through a multi handle of its own: the wait for the answer can then be
// woken from another thread (curl_multi_wakeup) when the agent stops.
struct Transfer {
  CURL* easy;
  CURLM* multi = nullptr;
  bool added = false;

  explicit Transfer(CURL* e) : easy(e) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (multi) {
      InFlight& f = in_flight();
      {
        std::lock_guard lock(f.mutex);
        f.calls.erase(multi);
      }
      if (added) curl_multi_remove_handle(multi, easy);
      curl_multi_cleanup(multi);
    }
    curl_easy_cleanup(easy);
  }

  // The transfer's own result; TransportError when the multi interface fails or the agent stops.
  CURLcode perform(const std::string& what) {
    multi = curl_multi_init();
    if (!multi) throw TransportError(what + ": cannot start an HTTP request", false);
    {
      InFlight& f = in_flight();
      std::lock_guard lock(f.mutex);
      if (f.abandoned) throw TransportError(what + ": " + kAbandonedText, false);
      f.calls.insert(multi);
    }
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
      throw TransportError(what + ": cannot start an HTTP request", false);
    added = true;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) throw TransportError(what + ": " + curl_multi_strerror(mc), false);
      if (running == 0) break;
      // A wake-up that comes before the wait is kept for it, so no stop is missed here.
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) throw TransportError(what + ": " + curl_multi_strerror(mc), false);
      if (abandoned()) throw TransportError(what + ": " + kAbandonedText, false);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
    throw TransportError(what + ": the transfer ended without a result", false);
  }
};

// The body as Python's HTTP clients write JSON.
std::string json_text(const Json& v) { return core::python_dumps(v); }

}  // namespace

std::optional<Json> Reply::json() const { return core::try_parse_json(body); }

Reply fetch(const Fetch& request) {
  CURLSH* shared = shared_handle();

  // Owned from the first header on, so that a refused header frees what was built before it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr,
                                                                          curl_slist_free_all);
  for (const auto& [k, v] : request.headers) {
    // A value is text; on the wire it is Latin-1, so bytes a console sent come back unchanged.
    const std::optional<std::string> wire = core::utf8_to_latin1(v);
    if (has_line_break(k) || has_line_break(v) || k.empty() || !wire)
      throw std::invalid_argument("Invalid header: " + k);
    curl_slist* longer = curl_slist_append(header_list.get(), (k + ": " + *wire).c_str());
    if (!longer) throw std::bad_alloc();
    header_list.release();
    header_list.reset(longer);
  }
  curl_slist* headers = header_list.get();
  CURL* curl = curl_easy_init();
  if (!curl) throw TransportError("cannot start an HTTP request", false);
  Transfer transfer(curl);
  Sink sink{{}, request.max_body};
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec);
  if (shared) curl_easy_setopt(curl, CURLOPT_SHARE, shared);
  const CURLcode rc = transfer.perform(request.method + " " + request.url);
  Reply reply;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc != CURLE_OK) {
    std::string what = sink.overflow ? "the answer is larger than the limit"
                                     : (*error ? error : curl_easy_strerror(rc));
    throw TransportError(request.method + " " + request.url + ": " + what,
                         rc == CURLE_OPERATION_TIMEDOUT);
  }
  reply.body = std::move(sink.data);
  return reply;
}

void abandon_calls() {
  InFlight& f = in_flight();
  std::lock_guard lock(f.mutex);
  f.abandoned = true;
  for (CURLM* multi : f.calls) curl_multi_wakeup(multi);
}

std::string url_encode(std::string_view text) { return core::percent_encode(text, "-._~"); }

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += url_encode(k) + '=' + url_encode(v);
  }
  return out;
}

std::string run_event_url() { return base(true) + "/worker/local/event"; }
std::string authorize_url() { return base(false) + "/worker/local/authorize"; }
std::string refresh_workers_url() { return base(false) + "/auth/user/worker"; }

Reply post_run_event(const Json& login_headers, const Json& log_row) {
  if (!login_headers.is_object())
    throw std::invalid_argument("the login file is not a JSON object");
  Fetch f{"POST",
          run_event_url(),
          {{"Content-Type", "application/json"}},
          json_text(log_row),
          kRunEventTimeout};
  for (const auto& [k, v] : login_headers.items()) {
    if (!v.is_string()) throw std::invalid_argument("Header value of " + k + " must be text");
    f.headers.emplace_back(k, v.get<std::string>());
  }
  return fetch(f);
}

Reply authorize_workers(const std::string& token, const Json& workers) {
  return fetch(Fetch{"POST",
                     authorize_url(),
                     {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                     json_text(Json{{"workers", workers}}),
                     kAuthorizeTimeout});
}

Reply refresh_workers(const std::string& token) {
  return fetch(Fetch{
      "GET", refresh_workers_url(), {{"Authorization", "Bearer " + token}}, {}, kAuthorizeTimeout});
}

}  // namespace pemrox::central
