// mDNS on Linux through Avahi: the system daemon over its client library when the daemon runs,
// otherwise Avahi's embeddable responder inside this process (no daemon needed). Either runs its
// callbacks on one thread of its own (a threaded poll), locked around every call from outside.
//
// The client library is loaded at run time, bound to its own symbols: it and the embeddable
// responder both export `avahi_entry_group_free`, with different meanings, and one process that
// linked both would call the wrong one.
#include "platform/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <dlfcn.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/random.hpp"

namespace pemrox::platform::mdns {
namespace {

// How long a fresh in-process responder may take to come up before it is given up.
constexpr auto kStartLimit = std::chrono::seconds(5);
// How long one round of probing may take (it takes about a second) before it is begun afresh.
constexpr auto kProbeAttempt = std::chrono::milliseconds(3000);
// Time given to the poll thread to send the goodbye of a withdrawn service before it stops.
constexpr auto kGoodbyeTime = std::chrono::milliseconds(200);

enum class GroupState { none, probing, established, collision, failed };

std::runtime_error avahi_failure(const char* what, int error) {
  return std::runtime_error(std::string(what) + ": " + avahi_strerror(error));
}

AvahiStringList* txt_list(const Properties& properties) {
  AvahiStringList* list = nullptr;
  for (const auto& [key, value] : properties)
    list = avahi_string_list_add_pair_arbitrary(
        list, key.c_str(), reinterpret_cast<const uint8_t*>(value.data()), value.size());
  return list;
}

Properties txt_properties(AvahiStringList* txt) {
  Properties out;
  for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(item, &key, &value, &size) != 0) continue;
    out.emplace_back(key, value ? std::string(value, size) : std::string());
    avahi_free(key);
    avahi_free(value);
  }
  // Avahi keeps TXT entries last-added first; the announced order is the other way round.
  return Properties(out.rbegin(), out.rend());
}

// A host name of this registration alone, so that the service's address record never meets the
// records of another responder on the same computer.
std::string own_host_label() { return "pemrox-" + random_hex(16); }

AvahiAddress parse_ipv4(const std::string& text) {
  AvahiAddress address;
  if (!avahi_address_parse(text.c_str(), AVAHI_PROTO_INET, &address))
    throw std::runtime_error("not an IPv4 address: " + text);
  return address;
}

// What both kinds of responder share: the poll thread, the registration and its state, the
// browse. The kinds differ only in the calls that make and free their objects.
class AvahiResponder : public Responder {
 public:
  AvahiResponder() : poll_(avahi_threaded_poll_new()) {
    if (!poll_) throw std::runtime_error("cannot make the mDNS poll");
  }
  ~AvahiResponder() override {
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  // Probing that has not ended after a few seconds is begun afresh with a new group: when an
  // interface goes away in the middle of probing, the responder may never finish the old one.
  void register_service(const Service& service, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      begin_registration(service);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      bool ended = false;
      try {
        ended = wait_registered(service, std::min(left, kProbeAttempt));
      } catch (...) {
        Locked l(poll_);
        drop_group();
        throw;
      }
      if (ended) return;
      {
        Locked l(poll_);
        drop_group();
      }
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("probing for '" + service.name + "' did not end in time");
    }
  }

  void unregister_service() override {
    Locked l(poll_);
    drop_group();
  }

  void browse(const std::string& type, BrowseHandler handler) override {
    Locked l(poll_);
    free_browser();
    handler_ = std::move(handler);
    if (!make_browser(type)) throw avahi_failure("cannot browse", last_error());
  }

 protected:
  class Locked {
   public:
    explicit Locked(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
    ~Locked() { avahi_threaded_poll_unlock(p_); }

   private:
    AvahiThreadedPoll* p_;
  };

  void begin_registration(const Service& service) {
    Locked l(poll_);
    if (has_group()) throw std::runtime_error("a service is already registered");
    if (!make_group()) throw avahi_failure("cannot make an entry group", last_error());
    set_group_state(GroupState::probing);
    const AvahiAddress address = parse_ipv4(service.ipv4);
    AvahiStringList* txt = txt_list(service.properties);
    int r = add_service(service, txt);
    avahi_string_list_free(txt);
    if (r >= 0) r = add_address(address);
    if (r >= 0) r = commit_group();
    if (r < 0) {
      drop_group();
      throw avahi_failure("cannot register the service", r);
    }
  }

  // The calls of one kind, made under the poll's lock.
  virtual bool has_group() const = 0;
  virtual bool make_group() = 0;
  virtual int add_service(const Service& service, AvahiStringList* txt) = 0;
  virtual int add_address(const AvahiAddress& address) = 0;
  virtual int commit_group() = 0;
  virtual void free_group() = 0;  // withdraws its records: the goodbye
  virtual bool make_browser(const std::string& type) = 0;
  virtual void free_browser() = 0;
  virtual int last_error() const = 0;

  void start_thread() {
    if (avahi_threaded_poll_start(poll_) < 0)
      throw std::runtime_error("cannot start the mDNS poll");
    running_ = true;
  }
  // Withdraws the service, gives its goodbye time to go out, and stops the thread: no callback
  // runs after this.
  void shut_down() {
    if (!running_) return;
    {
      Locked l(poll_);
      drop_group();
    }
    if (withdrawn_) std::this_thread::sleep_for(kGoodbyeTime);
    avahi_threaded_poll_stop(poll_);
    running_ = false;
  }

  void drop_group() {
    if (!has_group()) return;
    free_group();
    withdrawn_ = true;
    set_group_state(GroupState::none);
  }

  void group_changed(AvahiEntryGroupState state) {
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) set_group_state(GroupState::established);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) set_group_state(GroupState::collision);
    if (state == AVAHI_ENTRY_GROUP_FAILURE) set_group_state(GroupState::failed);
  }

  void browsed(AvahiBrowserEvent event, const char* name) {
    if (event == AVAHI_BROWSER_REMOVE && handler_) handler_(Change::removed, name ? name : "", {});
  }
  void resolved(AvahiResolverEvent event, const char* name, const AvahiAddress* a, uint16_t port,
                AvahiStringList* txt) {
    if (event != AVAHI_RESOLVER_FOUND || !a || a->proto != AVAHI_PROTO_INET || !handler_) return;
    Found f;
    f.name = name ? name : "";
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, a);
    f.ipv4 = text;
    f.port = port;
    f.properties = txt_properties(txt);
    handler_(Change::added, f.name, f);
  }

  AvahiThreadedPoll* poll_;
  std::string host_;  // the registration's own host name

 private:
  void set_group_state(GroupState s) {
    {
      std::lock_guard<std::mutex> g(state_mutex_);
      group_state_ = s;
    }
    state_changed_.notify_all();
  }
  // Waits (outside the poll lock) for the end of probing: false when it has not ended in time.
  bool wait_registered(const Service& service, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(state_mutex_);
    const bool ended =
        state_changed_.wait_for(g, limit, [&] { return group_state_ != GroupState::probing; });
    if (!ended) return false;
    if (group_state_ == GroupState::collision)
      throw std::runtime_error("the name '" + service.name + "' is held by another responder");
    if (group_state_ != GroupState::established)
      throw std::runtime_error("the registration of '" + service.name + "' failed");
    return true;
  }

  BrowseHandler handler_;  // used on the poll thread, set under its lock
  bool running_ = false;
  bool withdrawn_ = false;
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  GroupState group_state_ = GroupState::none;
};

// The responder inside this process.
class CoreResponder final : public AvahiResponder {
 public:
  CoreResponder() {
    // The responder's own progress lines (interfaces joined and left) would land on stderr.
    avahi_set_log_function([](AvahiLogLevel, const char*) {});
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    // Only the registered service is published: the computer's own host records belong to
    // whichever responder the system runs.
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.disallow_other_stacks = 0;
    config.enable_wide_area = 0;
    // A link without carrier (a cable out, a virtual pair whose other end is down) takes no
    // packets: probing on it would never end, and the registration with it.
    config.use_iff_running = 1;
    const std::string label = own_host_label();
    avahi_free(config.host_name);
    config.host_name = avahi_strdup(label.c_str());
    int error = 0;
    server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config, on_server, this, &error);
    avahi_server_config_free(&config);
    if (!server_) throw avahi_failure("cannot start the mDNS responder", error);
    host_ = label + ".local";
    start_thread();
    std::unique_lock<std::mutex> g(up_mutex_);
    if (!up_changed_.wait_for(g, kStartLimit, [&] { return up_; })) {
      g.unlock();
      close();
      throw std::runtime_error("the mDNS responder did not come up");
    }
  }
  ~CoreResponder() override { close(); }

 private:
  void close() {
    if (!server_) return;
    shut_down();
    avahi_server_free(server_);  // frees its browsers and resolvers too
    server_ = nullptr;
  }

  bool has_group() const override { return group_; }
  bool make_group() override { return (group_ = avahi_s_entry_group_new(server_, on_group, this)); }
  int add_service(const Service& s, AvahiStringList* txt) override {
    return avahi_server_add_service_strlst(server_, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                           AvahiPublishFlags(0), s.name.c_str(), s.type.c_str(),
                                           nullptr, host_.c_str(), s.port, txt);
  }
  int add_address(const AvahiAddress& address) override {
    return avahi_server_add_address(server_, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                    AVAHI_PUBLISH_NO_REVERSE, host_.c_str(),
                                    const_cast<AvahiAddress*>(&address));
  }
  int commit_group() override { return avahi_s_entry_group_commit(group_); }
  void free_group() override {
    avahi_s_entry_group_free(group_);
    group_ = nullptr;
  }
  bool make_browser(const std::string& type) override {
    browser_ = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
                                           nullptr, AvahiLookupFlags(0), on_browse, this);
    return browser_;
  }
  void free_browser() override {
    if (browser_) avahi_s_service_browser_free(browser_);
    browser_ = nullptr;
  }
  int last_error() const override { return avahi_server_errno(server_); }

  static void on_server(AvahiServer*, AvahiServerState state, void* self) {
    auto* r = static_cast<CoreResponder*>(self);
    if (state != AVAHI_SERVER_RUNNING) return;
    {
      std::lock_guard<std::mutex> g(r->up_mutex_);
      r->up_ = true;
    }
    r->up_changed_.notify_all();
  }
  static void on_group(AvahiServer*, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* self) {
    auto* r = static_cast<CoreResponder*>(self);
    if (g == r->group_) r->group_changed(state);
  }
  static void on_browse(AvahiSServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* self) {
    auto* r = static_cast<CoreResponder*>(self);
    if (b != r->browser_) return;
    if (event == AVAHI_BROWSER_NEW)
      avahi_s_service_resolver_new(r->server_, iface, proto, name, type, domain, AVAHI_PROTO_INET,
                                   AvahiLookupFlags(0), on_resolved, self);
    r->browsed(event, name);
  }
  static void on_resolved(AvahiSServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                          AvahiResolverEvent event, const char* name, const char*, const char*,
                          const char*, const AvahiAddress* a, uint16_t port, AvahiStringList* txt,
                          AvahiLookupResultFlags, void* self) {
    static_cast<CoreResponder*>(self)->resolved(event, name, a, port, txt);
    avahi_s_service_resolver_free(resolver);
  }

  AvahiServer* server_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
  AvahiSServiceBrowser* browser_ = nullptr;
  std::mutex up_mutex_;
  std::condition_variable up_changed_;
  bool up_ = false;
};

// The client library's entry points, found once; null members when it is not installed.
struct ClientApi {
  bool loaded = false;
#define PEMROX_AVAHI(name) decltype(&::avahi_##name) name = nullptr;
  PEMROX_AVAHI(client_new)
  PEMROX_AVAHI(client_free)
  PEMROX_AVAHI(client_errno)
  PEMROX_AVAHI(entry_group_new)
  PEMROX_AVAHI(entry_group_add_service_strlst)
  PEMROX_AVAHI(entry_group_add_address)
  PEMROX_AVAHI(entry_group_commit)
  PEMROX_AVAHI(service_browser_new)
  PEMROX_AVAHI(service_browser_free)
  PEMROX_AVAHI(service_resolver_new)
  PEMROX_AVAHI(service_resolver_free)
#undef PEMROX_AVAHI
  void (*entry_group_free)(AvahiEntryGroup*) = nullptr;
};

const ClientApi& api() {
  static const ClientApi table = [] {
    ClientApi t;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime cannot live with a library bound to its own symbols first: the
    // sanitizer builds (tests) use the responder inside the agent.
    return t;
#endif
    void* lib = dlopen("libavahi-client.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!lib) return t;
    bool all = true;
    auto take = [&](auto& slot, const char* symbol) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, symbol));
      all = all && slot;
    };
#define PEMROX_AVAHI(name) take(t.name, "avahi_" #name);
    PEMROX_AVAHI(client_new)
    PEMROX_AVAHI(client_free)
    PEMROX_AVAHI(client_errno)
    PEMROX_AVAHI(entry_group_new)
    PEMROX_AVAHI(entry_group_free)
    PEMROX_AVAHI(entry_group_add_service_strlst)
    PEMROX_AVAHI(entry_group_add_address)
    PEMROX_AVAHI(entry_group_commit)
    PEMROX_AVAHI(service_browser_new)
    PEMROX_AVAHI(service_browser_free)
    PEMROX_AVAHI(service_resolver_new)
    PEMROX_AVAHI(service_resolver_free)
#undef PEMROX_AVAHI
    t.loaded = all;
    return t;
  }();
  return table;
}

// The system daemon, over its client library.
class ClientResponder final : public AvahiResponder {
 public:
  // Null when no daemon answers.
  static std::unique_ptr<ClientResponder> connect() {
    if (!api().loaded) return nullptr;
    auto r = std::unique_ptr<ClientResponder>(new ClientResponder());
    int error = 0;
    r->client_ = api().client_new(avahi_threaded_poll_get(r->poll_), AvahiClientFlags(0), on_client,
                                  r.get(), &error);
    if (!r->client_) return nullptr;
    r->host_ = own_host_label() + ".local";
    r->start_thread();
    return r;
  }
  ~ClientResponder() override {
    if (!client_) return;
    shut_down();
    api().client_free(client_);  // frees its groups, browsers and resolvers too
  }

 private:
  ClientResponder() = default;

  bool has_group() const override { return group_; }
  bool make_group() override { return (group_ = api().entry_group_new(client_, on_group, this)); }
  int add_service(const Service& s, AvahiStringList* txt) override {
    return api().entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0), s.name.c_str(),
        s.type.c_str(), nullptr, host_.c_str(), s.port, txt);
  }
  int add_address(const AvahiAddress& address) override {
    return api().entry_group_add_address(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                         AVAHI_PUBLISH_NO_REVERSE, host_.c_str(), &address);
  }
  int commit_group() override { return api().entry_group_commit(group_); }
  void free_group() override {
    api().entry_group_free(group_);
    group_ = nullptr;
  }
  bool make_browser(const std::string& type) override {
    browser_ = api().service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
                                         nullptr, AvahiLookupFlags(0), on_browse, this);
    return browser_;
  }
  void free_browser() override {
    if (browser_) api().service_browser_free(browser_);
    browser_ = nullptr;
  }
  int last_error() const override { return api().client_errno(client_); }

  static void on_client(AvahiClient*, AvahiClientState, void*) {}
  static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    auto* r = static_cast<ClientResponder*>(self);
    if (g == r->group_) r->group_changed(state);
  }
  static void on_browse(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* self) {
    auto* r = static_cast<ClientResponder*>(self);
    if (b != r->browser_) return;
    if (event == AVAHI_BROWSER_NEW)
      api().service_resolver_new(r->client_, iface, proto, name, type, domain, AVAHI_PROTO_INET,
                                 AvahiLookupFlags(0), on_resolved, self);
    r->browsed(event, name);
  }
  static void on_resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                          AvahiResolverEvent event, const char* name, const char*, const char*,
                          const char*, const AvahiAddress* a, uint16_t port, AvahiStringList* txt,
                          AvahiLookupResultFlags, void* self) {
    static_cast<ClientResponder*>(self)->resolved(event, name, a, port, txt);
    api().service_resolver_free(resolver);
  }

  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
};

}  // namespace

std::unique_ptr<Responder> open_responder() {
  if (auto daemon = ClientResponder::connect()) return daemon;
  return std::make_unique<CoreResponder>();
}

}  // namespace pemrox::platform::mdns
