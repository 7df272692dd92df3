#include "platform/windows/channels.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/random.hpp"

namespace pemrox::platform::windows {
namespace {

// The pipe's buffer on each side, and the most one read or write moves.
constexpr DWORD kBufferSize = 64 * 1024;

struct Channel {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::mutex mutex;
  bool nonblocking = false;

  enum class ReadState { idle, pending, eof, failed };
  OVERLAPPED read_op{};
  ReadState read_state = ReadState::idle;
  std::vector<char> read_buf = std::vector<char>(kBufferSize);
  std::size_t read_begin = 0, read_end = 0;

  OVERLAPPED write_op{};
  std::vector<char> write_buf;
  bool write_pending = false;
  bool write_failed = false;
  HANDLE linger_wait = nullptr;  // the system's wait for a write finished after the close

  Channel() {
    // Manual-reset events: the read's starts unsignalled (nothing has come), the write's
    // signalled (nothing in flight).
    read_op.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    write_op.hEvent = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  }
  ~Channel() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    if (read_op.hEvent) ::CloseHandle(read_op.hEvent);
    if (write_op.hEvent) ::CloseHandle(write_op.hEvent);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool has_data() const { return read_end > read_begin; }

  // Under the mutex: takes the result of a read that was posted, without waiting.
  void settle_read() {
    if (read_state != ReadState::pending) return;
    DWORD n = 0;
    if (::GetOverlappedResult(handle, &read_op, &n, FALSE)) {
      read_begin = 0;
      read_end = n;
      read_state = ReadState::idle;
      return;
    }
    switch (::GetLastError()) {
      case ERROR_IO_INCOMPLETE:
        return;
      case ERROR_OPERATION_ABORTED:  // the posting thread ended: posted again when needed
        read_state = ReadState::idle;
        return;
      case ERROR_BROKEN_PIPE:
      case ERROR_PIPE_NOT_CONNECTED:
        read_state = ReadState::eof;
        break;
      default:
        read_state = ReadState::failed;
    }
    ::SetEvent(read_op.hEvent);
  }

  // Under the mutex, with nothing buffered and no read in flight: posts the next read.
  void post_read() {
    read_begin = read_end = 0;
    if (::ReadFile(handle, read_buf.data(), kBufferSize, nullptr, &read_op)) {
      read_state = ReadState::pending;  // done at once: settle_read takes the count
      settle_read();
      return;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      read_state = ReadState::pending;
      return;
    }
    read_state = error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED
                     ? ReadState::eof
                     : ReadState::failed;
    ::SetEvent(read_op.hEvent);
  }

  // Under the mutex: readiness made meaningful, a read in flight unless something is there.
  void arm_read() {
    settle_read();
    if (read_state == ReadState::idle && !has_data()) post_read();
  }

  void settle_write() {
    if (!write_pending) return;
    DWORD n = 0;
    if (::GetOverlappedResult(handle, &write_op, &n, FALSE)) {
      write_pending = false;
      write_buf.clear();
      return;
    }
    if (::GetLastError() == ERROR_IO_INCOMPLETE) return;
    write_pending = false;
    write_failed = true;
    ::SetEvent(write_op.hEvent);
  }
};

struct Registry {
  std::mutex mutex;
  std::map<int, std::shared_ptr<Channel>> channels;
};

Registry& registry() {
  static Registry* r = new Registry;  // used by threads that may outlive static destruction
  return *r;
}

std::shared_ptr<Channel> find(int fd) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.channels.find(fd);
  return it == r.channels.end() ? nullptr : it->second;
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// A name nobody else can guess: this process, a count and random digits.
std::wstring pipe_name() {
  static std::atomic<unsigned> count{0};
  const std::string name = "\\\\.\\pipe\\pemrox-" + std::to_string(::GetCurrentProcessId()) + "-" +
                           std::to_string(count++) + "-" + random_hex(16);
  return std::wstring(name.begin(), name.end());
}

// Called by the system's wait thread once the write left behind by a close has finished.
void CALLBACK lingered(void* context, BOOLEAN) {
  auto* held = static_cast<std::shared_ptr<Channel>*>(context);
  {
    std::lock_guard lock((*held)->mutex);
    if ((*held)->linger_wait) ::UnregisterWait((*held)->linger_wait);
    (*held)->linger_wait = nullptr;
  }
  delete held;  // the last reference: the handle closes
}

}  // namespace

FdPair make_channel(bool duplex) {
  const std::wstring name = pipe_name();
  // One instance, made by this call, taking local clients only: the handle this call opens next
  // is the only client the pipe ever has.
  const DWORD open_mode = (duplex ? PIPE_ACCESS_DUPLEX : PIPE_ACCESS_INBOUND) |
                          FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE server = ::CreateNamedPipeW(
      name.c_str(), open_mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBufferSize,
      kBufferSize, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) fail("cannot make a pipe");
  auto channel = std::make_shared<Channel>();
  channel->handle = server;
  if (!channel->read_op.hEvent || !channel->write_op.hEvent) fail("cannot make a pipe's events");
  // The child's end: no impersonation of whoever opens it, and never inherited unless named.
  HANDLE client =
      ::CreateFileW(name.c_str(), duplex ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE, 0, nullptr,
                    OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
  if (client == INVALID_HANDLE_VALUE) fail("cannot open a pipe's other end");
  Fd child_end(fd_of(client));
  OVERLAPPED connect{};
  connect.hEvent = channel->read_op.hEvent;
  if (!::ConnectNamedPipe(server, &connect) && ::GetLastError() != ERROR_PIPE_CONNECTED)
    fail("cannot connect a pipe's ends");
  ::ResetEvent(channel->read_op.hEvent);
  const int fd = fd_of(server);
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.channels[fd] = channel;
  }
  return {Fd(fd), std::move(child_end)};
}

bool is_channel(int fd) { return find(fd) != nullptr; }

HANDLE wait_object(int fd, bool for_write) {
  HANDLE source = nullptr;
  std::shared_ptr<Channel> c = find(fd);
  std::unique_lock<std::mutex> lock;
  if (c) {
    lock = std::unique_lock(c->mutex);
    if (for_write) {
      c->settle_write();
    } else {
      c->arm_read();
    }
    source = for_write ? c->write_op.hEvent : c->read_op.hEvent;
  } else if (fd != -1) {
    source = handle_of(fd);
  }
  HANDLE copy = nullptr;
  if (!source || !::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy,
                                    SYNCHRONIZE, FALSE, 0))
    return nullptr;
  return copy;
}

long channel_read(int fd, char* buf, std::size_t n) {
  std::shared_ptr<Channel> c = find(fd);
  if (!c) return kFailed;
  std::unique_lock lock(c->mutex);
  for (;;) {
    c->settle_read();
    if (c->has_data()) {
      const std::size_t k = std::min(n, c->read_end - c->read_begin);
      std::copy_n(c->read_buf.data() + c->read_begin, k, buf);
      c->read_begin += k;
      if (!c->has_data()) c->post_read();  // the next bytes are on their way meanwhile
      return static_cast<long>(k);
    }
    switch (c->read_state) {
      case Channel::ReadState::eof:
        return 0;
      case Channel::ReadState::failed:
        return kFailed;
      case Channel::ReadState::idle:
        c->post_read();
        continue;
      case Channel::ReadState::pending:
        break;
    }
    if (c->nonblocking) return kWouldBlock;
    const HANDLE event = c->read_op.hEvent;
    lock.unlock();
    ::WaitForSingleObject(event, INFINITE);
    lock.lock();
  }
}

long channel_write(int fd, const char* data, std::size_t n) {
  std::shared_ptr<Channel> c = find(fd);
  if (!c) return kFailed;
  std::unique_lock lock(c->mutex);
  for (;;) {
    c->settle_write();
    if (c->write_failed) return kFailed;
    if (!c->write_pending) break;
    if (c->nonblocking) return kWouldBlock;
    const HANDLE event = c->write_op.hEvent;
    lock.unlock();
    ::WaitForSingleObject(event, INFINITE);
    lock.lock();
  }
  if (n == 0) return 0;
  // The bytes are copied: once the write is under way they count as written, as bytes in a
  // socket's buffer do.
  const auto k = static_cast<DWORD>(std::min<std::size_t>(n, kBufferSize));
  c->write_buf.assign(data, data + k);
  if (!::WriteFile(c->handle, c->write_buf.data(), k, nullptr, &c->write_op)) {
    if (::GetLastError() != ERROR_IO_PENDING) {
      c->write_failed = true;
      ::SetEvent(c->write_op.hEvent);
      return kFailed;
    }
  }
  c->write_pending = true;
  c->settle_write();
  if (c->write_pending && !c->nonblocking) {
    const HANDLE event = c->write_op.hEvent;
    lock.unlock();
    ::WaitForSingleObject(event, INFINITE);
    lock.lock();
    c->settle_write();
  }
  return c->write_failed ? kFailed : static_cast<long>(k);
}

void channel_set_nonblocking(int fd) {
  if (std::shared_ptr<Channel> c = find(fd)) {
    std::lock_guard lock(c->mutex);
    c->nonblocking = true;
  }
}

bool close_channel(int fd) {
  std::shared_ptr<Channel> c;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.channels.find(fd);
    if (it == r.channels.end()) return false;
    c = std::move(it->second);
    r.channels.erase(it);
  }
  std::unique_lock lock(c->mutex);
  if (c->read_state == Channel::ReadState::pending) {
    DWORD n = 0;
    ::CancelIoEx(c->handle, &c->read_op);
    ::GetOverlappedResult(c->handle, &c->read_op, &n, TRUE);  // the buffer is free after this
    c->read_state = Channel::ReadState::failed;
  }
  c->settle_write();
  if (!c->write_pending) return true;  // the handle closes with the last reference
  // The write finishes (the reader takes it, or goes away) on the system's wait thread, which
  // then lets go of the channel.
  auto* held = new std::shared_ptr<Channel>(c);
  HANDLE wait = nullptr;
  if (::RegisterWaitForSingleObject(&wait, c->write_op.hEvent, lingered, held, INFINITE,
                                    WT_EXECUTEONLYONCE)) {
    c->linger_wait = wait;
    return true;
  }
  delete held;
  // No wait thread to be had: the write gets a moment, then is cut off with the handle.
  const HANDLE event = c->write_op.hEvent;
  lock.unlock();
  ::WaitForSingleObject(event, 2000);
  lock.lock();
  ::CancelIoEx(c->handle, &c->write_op);
  DWORD n = 0;
  ::GetOverlappedResult(c->handle, &c->write_op, &n, TRUE);
  c->write_pending = false;
  return true;
}

}  // namespace pemrox::platform::windows
