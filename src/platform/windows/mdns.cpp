#include "platform/mdns.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// needs the types of windows.h first
#include <windns.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/host.hpp"
#include "platform/windows/text.hpp"

// LAN discovery through the system's own DNS-SD service (dnsapi.dll, Windows 10 1903 and later):
// it answers on port 5353 beside the system's responder, under the system's firewall rule, and
// the agent parses no DNS packet itself. The calls are looked up when a responder is opened, so
// that an older system (or Wine, which lacks them) gets an error naming what is missing.
//
// The system calls back on threads of its own; those callbacks only record what happened and
// queue it. The responder's own thread hands the queue to the browse handler, so that handlers
// run on one thread, never after the destructor has returned. A callback that comes late (after
// the responder has gone) finds no responder under its number and does nothing.
namespace pemrox::platform::mdns {
namespace {

using windows::narrow;
using windows::wide;

// The answer of a call that goes on in the background (winerror.h of newer kits has it).
constexpr DWORD kRequestPending = 9506;
// Bounds on what the network can make this responder hold.
constexpr std::size_t kMostInstances = 256;                // known or being resolved
constexpr std::size_t kMostQueued = 1024;                  // events waiting for the handler
constexpr auto kDeregisterWait = std::chrono::seconds(2);  // for the goodbye to go out

struct Api {
  decltype(&::DnsServiceConstructInstance) construct = nullptr;
  decltype(&::DnsServiceFreeInstance) free_instance = nullptr;
  decltype(&::DnsServiceRegister) register_service = nullptr;
  decltype(&::DnsServiceDeRegister) deregister = nullptr;
  decltype(&::DnsServiceRegisterCancel) register_cancel = nullptr;
  decltype(&::DnsServiceBrowse) browse = nullptr;
  decltype(&::DnsServiceBrowseCancel) browse_cancel = nullptr;
  decltype(&::DnsServiceResolve) resolve = nullptr;
  decltype(&::DnsServiceResolveCancel) resolve_cancel = nullptr;
  VOID(WINAPI* free_records)(PDNS_RECORD, DNS_FREE_TYPE) = nullptr;  // windns.h has a macro
};

// The calls, once per process; std::runtime_error naming the missing ones.
const Api& api() {
  static const Api found = [] {
    Api a;
    HMODULE dll = ::LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    std::string missing;
    auto take = [&](auto& slot, const char* name) {
      auto* p = dll ? ::GetProcAddress(dll, name) : nullptr;
      if (!p) missing += (missing.empty() ? "" : ", ") + std::string(name);
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
          reinterpret_cast<void (*)()>(p));
    };
    take(a.construct, "DnsServiceConstructInstance");
    take(a.free_instance, "DnsServiceFreeInstance");
    take(a.register_service, "DnsServiceRegister");
    take(a.deregister, "DnsServiceDeRegister");
    take(a.register_cancel, "DnsServiceRegisterCancel");
    take(a.browse, "DnsServiceBrowse");
    take(a.browse_cancel, "DnsServiceBrowseCancel");
    take(a.resolve, "DnsServiceResolve");
    take(a.resolve_cancel, "DnsServiceResolveCancel");
    take(a.free_records, "DnsRecordListFree");
    if (!missing.empty())
      throw std::runtime_error(
          "LAN discovery needs the DNS-SD service of Windows 10 (version 1903) or later; this "
          "system's dnsapi.dll lacks " +
          missing);
    return a;
  }();
  return found;
}

std::string status_text(DWORD status) {
  switch (status) {
    case DNS_ERROR_RCODE_YXDOMAIN:
    case ERROR_ALREADY_EXISTS:
      return "the name is taken by another service";
    case ERROR_CANCELLED:
      return "the request was cancelled";
    default:
      return "DNS-SD error " + std::to_string(status);
  }
}

// "<instance>.<type>.local" back to the instance name; empty when it is of another type.
std::string instance_of(const std::wstring& full, const std::wstring& type) {
  const std::wstring suffix = L"." + type + L".local";
  if (full.size() <= suffix.size() ||
      !std::equal(suffix.rbegin(), suffix.rend(), full.rbegin(),
                  [](wchar_t a, wchar_t b) { return ::towlower(a) == ::towlower(b); }))
    return {};
  return narrow(full.substr(0, full.size() - suffix.size()));
}

// Names compare without case (DNS names do); the maps are keyed by this form.
std::wstring key_of(std::wstring name) {
  for (auto& c : name) c = static_cast<wchar_t>(::towlower(c));
  return name;
}

class DnsServiceResponder;

// Responders by number: what the system's callbacks carry instead of a pointer.
std::mutex registry_mutex;
std::map<std::uintptr_t, DnsServiceResponder*> registry;  // under registry_mutex
std::uintptr_t next_number = 1;                           // under registry_mutex

class DnsServiceResponder final : public Responder {
 public:
  DnsServiceResponder() : api_(api()) {
    thread_ = std::thread([this] { serve(); });
    std::lock_guard lock(registry_mutex);
    number_ = next_number++;
    registry[number_] = this;
  }

  ~DnsServiceResponder() override {
    {
      std::unique_lock lock(mutex_);
      stop_browsing(lock);
    }
    unregister_service();
    {
      // Callbacks hold registry_mutex while they use the responder: once it is taken out here,
      // none is running and none comes.
      std::lock_guard lock(registry_mutex);
      registry.erase(number_);
    }
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    thread_.join();
  }

  void register_service(const Service& service, std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    if (instance_) throw std::runtime_error("a service is registered already");
    IN_ADDR address{};
    if (::InetPtonW(AF_INET, wide(service.ipv4).c_str(), &address) != 1)
      throw std::runtime_error("not an IPv4 address: " + service.ipv4);
    IP4_ADDRESS ip4 = address.S_un.S_addr;
    const std::wstring name = wide(service.name) + L"." + wide(service.type) + L".local";
    const std::wstring host = wide(host_name().empty() ? "pemrox" : host_name()) + L".local";
    std::vector<std::wstring> keys, values;
    for (const auto& [key, value] : service.properties) {
      keys.push_back(wide(key));
      values.push_back(wide(value));
    }
    std::vector<PCWSTR> key_ptrs, value_ptrs;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      key_ptrs.push_back(keys[i].c_str());
      value_ptrs.push_back(values[i].c_str());
    }
    instance_ = api_.construct(name.c_str(), host.c_str(), &ip4, nullptr, service.port, 0, 0,
                               static_cast<DWORD>(keys.size()), key_ptrs.data(), value_ptrs.data());
    if (!instance_) throw std::runtime_error("cannot describe the service for DNS-SD");
    request_ = DNS_SERVICE_REGISTER_REQUEST{};
    request_.Version = DNS_QUERY_REQUEST_VERSION1;
    request_.pServiceInstance = instance_;
    request_.pRegisterCompletionCallback = on_registered;
    request_.pQueryContext = reinterpret_cast<PVOID>(number_);
    register_answer_.reset();
    registering_ = true;
    DNS_SERVICE_CANCEL cancel{};
    const DWORD started = api_.register_service(&request_, &cancel);
    if (started != kRequestPending) {
      drop_instance();
      throw std::runtime_error(status_text(started));
    }
    const bool answered =
        changed_.wait_for(lock, limit, [&] { return register_answer_.has_value(); });
    if (answered && *register_answer_ == ERROR_SUCCESS) {
      registering_ = false;
      return;
    }
    if (!answered) {
      lock.unlock();
      api_.register_cancel(&cancel);
      lock.lock();
    }
    registering_ = false;
    drop_instance();
    throw std::runtime_error(answered ? status_text(*register_answer_)
                                      : "the name was not confirmed in time");
  }

  void unregister_service() override {
    std::unique_lock lock(mutex_);
    if (!instance_ || registering_) return;
    deregister_answer_.reset();
    deregistering_ = true;
    lock.unlock();  // the system may wait for a callback of this responder's
    const DWORD started = api_.deregister(&request_, nullptr);
    lock.lock();
    if (started == kRequestPending)
      changed_.wait_for(lock, kDeregisterWait, [&] { return deregister_answer_.has_value(); });
    deregistering_ = false;
    drop_instance();
  }

  void browse(const std::string& type, BrowseHandler handler) override {
    std::unique_lock lock(mutex_);
    stop_browsing(lock);
    handler_ = std::move(handler);
    ++generation_;
    type_ = wide(type);
    query_ = type_ + L".local";
    DNS_SERVICE_BROWSE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.QueryName = query_.c_str();
    request.pBrowseCallback = on_browsed;
    request.pQueryContext = reinterpret_cast<PVOID>(number_);
    browse_cancel_ = DNS_SERVICE_CANCEL{};
    const DWORD started = api_.browse(&request, &browse_cancel_);
    if (started != kRequestPending) throw std::runtime_error(status_text(started));
    browsing_ = true;
  }

 private:
  struct Event {
    std::uint64_t generation;
    Change change;
    std::string name;
    std::optional<Found> found;
  };
  struct Resolving {
    std::wstring query;  // the name asked for, alive while the system may read it
    DNS_SERVICE_CANCEL cancel{};
  };

  // With `lock` held; it is let go while the system cancels, which may wait for its callbacks.
  void stop_browsing(std::unique_lock<std::mutex>& lock) {
    handler_ = nullptr;
    ++generation_;
    const bool was_browsing = browsing_;
    browsing_ = false;
    DNS_SERVICE_CANCEL browse = browse_cancel_;
    std::map<std::wstring, Resolving> resolving;
    resolving.swap(resolving_);
    known_.clear();
    lock.unlock();
    if (was_browsing) api_.browse_cancel(&browse);
    for (auto& [name, r] : resolving) api_.resolve_cancel(&r.cancel);
    lock.lock();
  }

  void drop_instance() {
    if (instance_) api_.free_instance(instance_);
    instance_ = nullptr;
  }

  void queue(Event event) {
    if (queue_.size() >= kMostQueued) return;
    queue_.push_back(std::move(event));
    wake_.notify_all();
  }

  // The responder's own thread: hands what the system reported to the browse handler.
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Event event = std::move(queue_.front());
      queue_.pop_front();
      if (event.generation != generation_ || !handler_) continue;
      BrowseHandler handler = handler_;
      lock.unlock();
      handler(event.change, event.name, event.found);  // may call back into the responder
      lock.lock();
    }
  }

  // Runs `use` on the responder numbered `context`, when it is still there.
  template <class Use>
  static void with_responder(PVOID context, Use use) {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(reinterpret_cast<std::uintptr_t>(context));
    if (it != registry.end()) use(*it->second);
  }

  static VOID WINAPI on_registered(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
    with_responder(context, [&](DnsServiceResponder& self) {
      std::lock_guard lock(self.mutex_);
      if (self.registering_ && !self.register_answer_)
        self.register_answer_ = status;
      else if (self.deregistering_)
        self.deregister_answer_ = status;
      self.changed_.notify_all();
    });
    if (instance) api().free_instance(instance);
  }

  static VOID WINAPI on_browsed(DWORD status, PVOID context, PDNS_RECORD records) {
    with_responder(context, [&](DnsServiceResponder& self) {
      if (status != ERROR_SUCCESS) return;
      std::lock_guard lock(self.mutex_);
      if (!self.browsing_) return;
      for (auto* r = reinterpret_cast<DNS_RECORDW*>(records); r; r = r->pNext) {
        if (r->wType != DNS_TYPE_PTR || !r->Data.PTR.pNameHost) continue;
        const std::wstring shown = r->Data.PTR.pNameHost;
        const std::wstring full = key_of(shown);
        const std::string name = instance_of(shown, self.type_);
        if (name.empty()) continue;
        if (r->dwTtl == 0) {  // the goodbye
          self.resolving_.erase(full);
          if (self.known_.erase(full)) self.queue({self.generation_, Change::removed, name, {}});
          continue;
        }
        if (self.known_.count(full) || self.resolving_.count(full) ||
            self.known_.size() + self.resolving_.size() >= kMostInstances)
          continue;
        self.start_resolve(full, shown);
      }
    });
    if (records) api().free_records(records, DnsFreeRecordList);
  }

  // With mutex_ held.
  void start_resolve(const std::wstring& full, const std::wstring& shown) {
    Resolving& r = resolving_[full];
    r.query = shown;
    DNS_SERVICE_RESOLVE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.QueryName = r.query.data();
    request.pResolveCompletionCallback = on_resolved;
    request.pQueryContext = reinterpret_cast<PVOID>(number_);
    if (api_.resolve(&request, &r.cancel) != kRequestPending) resolving_.erase(full);
  }

  static VOID WINAPI on_resolved(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
    with_responder(context, [&](DnsServiceResponder& self) {
      if (!instance || !instance->pszInstanceName) return;
      std::lock_guard lock(self.mutex_);
      const std::wstring shown = instance->pszInstanceName;
      const std::wstring full = key_of(shown);
      // An instance no longer asked for (the browse ended or it said goodbye) is not reported.
      if (!self.resolving_.erase(full) || status != ERROR_SUCCESS || !instance->ip4Address) return;
      char text[INET_ADDRSTRLEN] = {};
      IN_ADDR address{};
      address.S_un.S_addr = *instance->ip4Address;
      if (!::inet_ntop(AF_INET, &address, text, sizeof text)) return;
      Found found;
      found.name = instance_of(shown, self.type_);
      found.ipv4 = text;
      found.port = instance->wPort;
      for (DWORD i = 0; i < instance->dwPropertyCount; ++i)
        found.properties.emplace_back(narrow(instance->keys[i] ? instance->keys[i] : L""),
                                      narrow(instance->values[i] ? instance->values[i] : L""));
      if (found.name.empty()) return;
      self.known_.insert(full);
      const std::string name = found.name;
      self.queue({self.generation_, Change::added, name, std::move(found)});
    });
    if (instance) api().free_instance(instance);
  }

  const Api& api_;
  std::uintptr_t number_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;  // a registration's answer
  std::condition_variable wake_;     // the queue or the stop
  // The registration, kept for its goodbye.
  PDNS_SERVICE_INSTANCE instance_ = nullptr;
  DNS_SERVICE_REGISTER_REQUEST request_{};
  bool registering_ = false;
  bool deregistering_ = false;
  std::optional<DWORD> register_answer_;
  std::optional<DWORD> deregister_answer_;
  // The browse.
  BrowseHandler handler_;
  std::uint64_t generation_ = 0;  // events of an earlier browse are dropped
  bool browsing_ = false;
  std::wstring type_;
  std::wstring query_;
  DNS_SERVICE_CANCEL browse_cancel_{};
  std::map<std::wstring, Resolving> resolving_;
  std::set<std::wstring> known_;
  std::deque<Event> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Responder> open_responder() { return std::make_unique<DnsServiceResponder>(); }

}  // namespace pemrox::platform::mdns
