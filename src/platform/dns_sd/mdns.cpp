// The mDNS responder of macOS through the system's DNS-SD service (dns_sd.h; on Windows the same
// API needs Apple's Bonjour service, so windows/mdns.cpp uses the system's own calls instead): one
// shared connection to the daemon, served by a thread of the responder's own.
#include "platform/mdns.hpp"

#include <dns_sd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#endif

namespace pemrox::platform::mdns {
namespace {

// Puts the two errors with a plain cause into words; any other code is shown as its number.
std::string error_text(DNSServiceErrorType err) {
  switch (err) {
    case kDNSServiceErr_NameConflict:
      return "the name is taken by another service";
    case kDNSServiceErr_ServiceNotRunning:
      return "the system's DNS-SD service is not running";
    default:
      return "DNS-SD error " + std::to_string(err);
  }
}

// Turns a TXT record into key and value pairs in record order, leaving out an entry that cannot be
// read.
Properties read_txt(uint16_t length, const unsigned char* txt) {
  Properties out;
  const uint16_t count = TXTRecordGetCount(length, txt);
  for (uint16_t i = 0; i < count; ++i) {
    // Room for the longest key a TXT entry can hold, 255 bytes, and its NUL.
    char key[256] = {};
    uint8_t value_length = 0;
    const void* value = nullptr;
    if (TXTRecordGetItemAtIndex(length, txt, i, sizeof key, key, &value_length, &value) !=
        kDNSServiceErr_NoError)
      continue;
    // The value has no terminating NUL, so its length is passed along. A key without a value comes
    // back as a null pointer and is stored as empty text, just like "key=".
    out.emplace_back(key, value ? std::string(static_cast<const char*>(value), value_length) : "");
  }
  return out;
}

// Every operation hangs on one daemon connection, and its answers arrive as callbacks on the
// serving thread. A browsed instance passes through on_browse, on_resolved and on_address before
// the handler hears of it, with `resolving_` carrying what is known between the steps. The mutex
// guards the references and the state the callbacks share with callers.
class DnsSdResponder final : public Responder {
 public:
  // The thread starts only once the connection exists, since serve() asks for its socket first.
  DnsSdResponder() {
    const DNSServiceErrorType err = DNSServiceCreateConnection(&connection_);
    if (err != kDNSServiceErr_NoError) throw std::runtime_error(error_text(err));
    loop_ = std::thread([this] { serve(); });
  }

  // Joins before taking the lock: serve() needs the mutex to finish its round, so joining with it
  // held could deadlock. The operations are released before the connection they share.
  ~DnsSdResponder() override {
    stop_ = true;
    loop_.join();
    std::lock_guard lock(mutex_);
    for (auto& [ref, pending] : resolving_) DNSServiceRefDeallocate(ref);
    if (browse_) DNSServiceRefDeallocate(browse_);
    if (registration_) DNSServiceRefDeallocate(registration_);  // the goodbye
    DNSServiceRefDeallocate(connection_);
  }

  // Returns once the daemon has confirmed the name, and throws on a refusal or when `limit` runs
  // out. One service at a time: a second call needs unregister_service first.
  void register_service(const Service& service, std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    if (registration_) throw std::runtime_error("a service is registered already");
    TXTRecordRef txt;
    // With no buffer given, the library allocates one as entries are added; it is freed after the
    // register call has taken the contents. Value lengths are one byte, hence the cap of 255.
    TXTRecordCreate(&txt, 0, nullptr);
    for (const auto& [key, value] : service.properties)
      TXTRecordSetValue(&txt, key.c_str(),
                        static_cast<uint8_t>(std::min<std::size_t>(value.size(), 255)),
                        value.data());
    // Cleared for this attempt, or the outcome of an earlier one would end the wait below at once.
    registered_ = false;
    register_error_ = kDNSServiceErr_NoError;
    // A shared operation starts from a copy of the connection's reference, which the call replaces
    // with the operation's own; `connection_` itself stays as it is.
    DNSServiceRef ref = connection_;
    // Without automatic renaming, a name in use is reported as a conflict instead of being changed
    // by the system.
    const DNSServiceErrorType err =
        DNSServiceRegister(&ref, kDNSServiceFlagsShareConnection | kDNSServiceFlagsNoAutoRename,
                           kDNSServiceInterfaceIndexAny, service.name.c_str(), service.type.c_str(),
                           nullptr, nullptr, htons(service.port), TXTRecordGetLength(&txt),
                           TXTRecordGetBytesPtr(&txt), on_registered, this);
    TXTRecordDeallocate(&txt);
    if (err != kDNSServiceErr_NoError) throw std::runtime_error(error_text(err));
    registration_ = ref;
    // Waiting gives up the mutex, which lets the serving thread run on_registered.
    const bool answered = changed_.wait_for(
        lock, limit, [&] { return registered_ || register_error_ != kDNSServiceErr_NoError; });
    if (answered && registered_) return;
    // Withdraws the failed or unanswered registration, so a later attempt is not refused as a
    // second one.
    DNSServiceRefDeallocate(registration_);
    registration_ = nullptr;
    throw std::runtime_error(answered ? error_text(register_error_)
                                      : "the name was not confirmed in time");
  }

  void unregister_service() override {
    std::lock_guard lock(mutex_);
    if (registration_) DNSServiceRefDeallocate(registration_);
    registration_ = nullptr;
  }

  // Replaces any earlier browse. Its unfinished resolutions are dropped too, so that none of them
  // reports to the new handler.
  void browse(const std::string& type, BrowseHandler handler) override {
    std::lock_guard lock(mutex_);
    if (browse_) DNSServiceRefDeallocate(browse_);
    browse_ = nullptr;
    for (auto& [ref, pending] : resolving_) DNSServiceRefDeallocate(ref);
    resolving_.clear();
    handler_ = std::move(handler);
    DNSServiceRef ref = connection_;
    const DNSServiceErrorType err =
        DNSServiceBrowse(&ref, kDNSServiceFlagsShareConnection, kDNSServiceInterfaceIndexAny,
                         type.c_str(), nullptr, on_browse, this);
    if (err != kDNSServiceErr_NoError) throw std::runtime_error(error_text(err));
    browse_ = ref;
  }

 private:
  // A browsed instance on its way to an address: resolved first, then its IPv4 address asked for.
  struct Pending {
    std::string name;
    // In host byte order; 0 until the instance is resolved.
    unsigned short port = 0;
    Properties properties;
  };

  // Callbacks run here, inside DNSServiceProcessResult, with the lock held.
  void serve() {
    const auto fd = DNSServiceRefSockFD(connection_);
    while (!stop_) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(fd, &readable);
      timeval wait{0, 200 * 1000};  // the stop flag is looked at five times a second
      // A timeout or a failed select goes back to the stop flag without touching the connection.
      if (select(static_cast<int>(fd) + 1, &readable, nullptr, nullptr, &wait) <= 0) continue;
      std::lock_guard lock(mutex_);
      if (DNSServiceProcessResult(connection_) != kDNSServiceErr_NoError) break;
    }
  }

  // Records the outcome for register_service, which waits on `changed_` for either the flag or an
  // error.
  static void DNSSD_API on_registered(DNSServiceRef, DNSServiceFlags flags, DNSServiceErrorType err,
                                      const char*, const char*, const char*, void* context) {
    auto* self = static_cast<DnsSdResponder*>(context);
    if (err != kDNSServiceErr_NoError)
      self->register_error_ = err;
    else if (flags & kDNSServiceFlagsAdd)
      self->registered_ = true;
    self->changed_.notify_all();
  }

  // A removal is reported at once by name alone. An addition has no address yet, so it starts a
  // resolution and is reported only if the later steps succeed.
  static void DNSSD_API on_browse(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                                  DNSServiceErrorType err, const char* name, const char* type,
                                  const char* domain, void* context) {
    auto* self = static_cast<DnsSdResponder*>(context);
    if (err != kDNSServiceErr_NoError || !self->handler_) return;
    if (!(flags & kDNSServiceFlagsAdd)) {
      self->handler_(Change::removed, name, std::nullopt);
      return;
    }
    DNSServiceRef ref = self->connection_;
    if (DNSServiceResolve(&ref, kDNSServiceFlagsShareConnection, interface_index, name, type,
                          domain, on_resolved, self) == kDNSServiceErr_NoError)
      self->resolving_[ref] = Pending{name, 0, {}};
  }

  // Takes the entry out of `resolving_` and releases the finished resolve, then files the same
  // entry under the reference of the address query. An error at either step drops the instance
  // without a report.
  static void DNSSD_API on_resolved(DNSServiceRef ref, DNSServiceFlags, uint32_t interface_index,
                                    DNSServiceErrorType err, const char*, const char* host,
                                    uint16_t port, uint16_t txt_length, const unsigned char* txt,
                                    void* context) {
    auto* self = static_cast<DnsSdResponder*>(context);
    auto it = self->resolving_.find(ref);
    if (it == self->resolving_.end()) return;
    Pending pending = std::move(it->second);
    self->resolving_.erase(it);
    DNSServiceRefDeallocate(ref);
    if (err != kDNSServiceErr_NoError) return;
    // The port arrives in network order: 8080 is 0x1F90, which a little-endian machine would read
    // as 36895 unconverted.
    pending.port = ntohs(port);
    pending.properties = read_txt(txt_length, txt);
    DNSServiceRef address = self->connection_;
    if (DNSServiceGetAddrInfo(&address, kDNSServiceFlagsShareConnection, interface_index,
                              kDNSServiceProtocol_IPv4, host, on_address,
                              self) == kDNSServiceErr_NoError)
      self->resolving_[address] = std::move(pending);
  }

  // The last step: releases the query and hands the handler the name, IPv4 text, port and
  // properties. An error or an address of another family ends the instance unreported.
  static void DNSSD_API on_address(DNSServiceRef ref, DNSServiceFlags, uint32_t,
                                   DNSServiceErrorType err, const char*,
                                   const struct sockaddr* address, uint32_t, void* context) {
    auto* self = static_cast<DnsSdResponder*>(context);
    auto it = self->resolving_.find(ref);
    if (it == self->resolving_.end()) return;
    Pending pending = std::move(it->second);
    self->resolving_.erase(it);
    DNSServiceRefDeallocate(ref);  // the first address is the one reported
    if (err != kDNSServiceErr_NoError || !address || address->sa_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (!inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return;
    if (self->handler_)
      self->handler_(Change::added, pending.name,
                     Found{pending.name, text, pending.port, std::move(pending.properties)});
  }

  std::recursive_mutex mutex_;  // a browse handler may call back into the responder
  // The _any variant is needed because std::condition_variable does not work with a recursive
  // mutex.
  std::condition_variable_any changed_;
  DNSServiceRef connection_ = nullptr;
  DNSServiceRef registration_ = nullptr;
  DNSServiceRef browse_ = nullptr;
  // Resolve and address queries under way, by their own reference. An entry's reference is
  // released when its callback arrives, on a new browse or in the destructor.
  std::map<DNSServiceRef, Pending> resolving_;
  BrowseHandler handler_;
  bool registered_ = false;
  DNSServiceErrorType register_error_ = kDNSServiceErr_NoError;
  std::atomic<bool> stop_{false};
  // Declared last, so every member the thread uses is initialised before it.
  std::thread loop_;
};

}  // namespace

std::unique_ptr<Responder> open_responder() { return std::make_unique<DnsSdResponder>(); }

}  // namespace pemrox::platform::mdns
