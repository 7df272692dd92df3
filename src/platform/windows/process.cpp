#include "platform/process.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/wait_bound.hpp"
#include "platform/windows/channels.hpp"
#include "platform/windows/text.hpp"

// Children on Windows. A descriptor number is a handle's value (windows/channels.hpp). A child
// inherits exactly the handles its plan names: each is copied as an inheritable handle for the
// moment of the start and named in the start's handle list, so that no other handle of the agent
// (nor a handle another thread is passing on at the same moment) reaches it. The numbers 3 and up
// reach it as C runtime descriptors, through the table the runtime reads at its start. A child
// has no console window. A child that leads a group is started suspended and put in a job object
// of its own before it runs: what it starts joins the job, the job ends the whole tree on a stop,
// and the job ends with the agent's last handle to it, however the agent ends (kill on close).
//
// Windows has no request to end that a program without a window receives: terminate ends the
// child at once, as kill does; the status is the one the matching signal gives elsewhere (143,
// 137), so that callers see the same outcomes.
namespace pemrox::platform {
namespace {

using windows::fd_of;
using windows::handle_of;
using windows::narrow;
using windows::wide;

constexpr int kTerminated = 128 + 15;
constexpr int kKilled = 128 + 9;
// The highest number a child gets a descriptor under.
constexpr int kHighestChildFd = 64;

[[noreturn]] void fail(DWORD error, const std::string& what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// One argument as the C runtime's command-line reading gives it back: quoted when it holds a
// space, a tab or a quote (or is empty); backslashes doubled only before a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    line.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(2 * slashes, L'\\');
  line += L'"';
}

bool names_a_path(const std::string& program) {
  return program.find_first_of("/\\:") != std::string::npos;
}

// The children a Process owns, for the agent's orderly stop: their handles (owned by the Process)
// and the job of those that lead a group.
struct Owned {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // owned here: closed when the Process lets go of the child
};
struct Registry {
  std::mutex mutex;
  std::map<int, Owned> owned;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

HANDLE job_of(int pid) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.owned.find(pid);
  return it == r.owned.end() ? nullptr : it->second.job;
}

// The inheritable copies a start hands on; closed once the child has its own.
class Handover {
 public:
  Handover() = default;
  ~Handover() {
    for (HANDLE h : copies_) ::CloseHandle(h);
  }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  HANDLE pass(HANDLE h) {
    HANDLE copy = nullptr;
    if (!h || h == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
      fail(::GetLastError(), "cannot prepare a handle for the child");
    copies_.push_back(copy);
    return copy;
  }
  HANDLE null_device(bool for_write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = ::CreateFileW(L"NUL", for_write ? GENERIC_WRITE : GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(::GetLastError(), "cannot open the null device");
    copies_.push_back(h);
    return h;
  }
  // The agent's own standard output or error, else the null device.
  HANDLE own(DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    if (!h || h == INVALID_HANDLE_VALUE) return null_device(true);
    return pass(h);
  }
  std::vector<HANDLE>& list() { return copies_; }

 private:
  std::vector<HANDLE> copies_;
};

// The C runtime's table of inherited descriptors: a count, a flag byte per descriptor, then a
// handle per descriptor (unaligned).
std::vector<unsigned char> runtime_table(const std::vector<HANDLE>& by_number) {
  constexpr unsigned char kOpen = 0x01, kPipe = 0x08, kDevice = 0x40;
  const int count = static_cast<int>(by_number.size());
  std::vector<unsigned char> table(sizeof(int) + by_number.size() * (1 + sizeof(HANDLE)));
  std::memcpy(table.data(), &count, sizeof count);
  for (std::size_t i = 0; i < by_number.size(); ++i) {
    HANDLE h = by_number[i] ? by_number[i] : INVALID_HANDLE_VALUE;
    unsigned char flags = 0;
    if (h != INVALID_HANDLE_VALUE) {
      const DWORD type = ::GetFileType(h);
      flags = kOpen | (type == FILE_TYPE_PIPE ? kPipe : type == FILE_TYPE_CHAR ? kDevice : 0);
    }
    table[sizeof(int) + i] = flags;
    std::memcpy(table.data() + sizeof(int) + by_number.size() + i * sizeof(HANDLE), &h, sizeof h);
  }
  return table;
}

HANDLE make_job() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) fail(::GetLastError(), "cannot make a job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(job);
    fail(error, "cannot set up a job object");
  }
  return job;
}

struct Started {
  HANDLE process;
  HANDLE job;  // nullptr unless it leads a group
  DWORD pid;
};

Started start(const SpawnOptions& options, bool detached) {
  if (options.argv.empty()) fail(ERROR_INVALID_PARAMETER, "no program to start");
  std::string program = options.argv[0];
  if (!names_a_path(program)) program = find_executable(program);
  if (program.empty())
    fail(ERROR_FILE_NOT_FOUND, "cannot find " + options.argv[0] + " on the search path");

  Handover handover;
  int highest = 2;
  for (auto [from, to] : options.fds) {
    if (to < 3 || to > kHighestChildFd) fail(ERROR_INVALID_PARAMETER, "no such child descriptor");
    highest = std::max(highest, to);
  }
  std::vector<HANDLE> by_number(static_cast<std::size_t>(highest) + 1, nullptr);
  by_number[0] = options.stdin_fd >= 0 ? handover.pass(handle_of(options.stdin_fd))
                                       : handover.null_device(false);
  by_number[1] = options.stdout_fd >= 0 ? handover.pass(handle_of(options.stdout_fd))
                 : detached             ? handover.null_device(true)
                                        : handover.own(STD_OUTPUT_HANDLE);
  by_number[2] = options.stderr_fd >= 0 ? handover.pass(handle_of(options.stderr_fd))
                 : detached             ? handover.null_device(true)
                                        : handover.own(STD_ERROR_HANDLE);
  for (auto [from, to] : options.fds)
    by_number[static_cast<std::size_t>(to)] = handover.pass(handle_of(from));
  std::vector<unsigned char> table = runtime_table(by_number);

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    fail(::GetLastError(), "cannot prepare the child process");
  struct Release {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Release() { ::DeleteProcThreadAttributeList(list); }
  } release{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   handover.list().data(), handover.list().size() * sizeof(HANDLE),
                                   nullptr, nullptr))
    fail(::GetLastError(), "cannot name the handles of the child process");

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = by_number[0];
  info.StartupInfo.hStdOutput = by_number[1];
  info.StartupInfo.hStdError = by_number[2];
  info.StartupInfo.cbReserved2 = static_cast<WORD>(table.size());
  info.StartupInfo.lpReserved2 = table.data();
  info.lpAttributeList = attributes;

  const bool group = options.own_group && !options.new_session && !detached;
  HANDLE job = group ? make_job() : nullptr;
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  flags |= options.new_session || detached ? DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP
                                           : CREATE_NO_WINDOW;
  if (group) flags |= CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;

  std::wstring line;
  for (const std::string& arg : options.argv) append_argument(line, wide(arg));
  const std::wstring path = wide(program);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &info.StartupInfo, &pi)) {
    const DWORD error = ::GetLastError();
    if (job) ::CloseHandle(job);
    fail(error, "cannot start " + program);
  }
  if (!pi.hProcess) {
    // A start that gives no process handle (Wine's start of a program that is not a Windows one,
    // which leaves the thread's handle undefined too): nothing it returned can be owned, waited
    // for or closed.
    if (job) ::CloseHandle(job);
    fail(ERROR_BAD_EXE_FORMAT, "cannot start " + program + ": the system gave no handle for it");
  }
  if (group) {
    // In the job before its first instruction: nothing it starts can escape it.
    if (!::AssignProcessToJobObject(job, pi.hProcess)) {
      const DWORD error = ::GetLastError();
      ::TerminateProcess(pi.hProcess, kKilled);
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(job);
      fail(error, "cannot put " + program + " in a job object");
    }
    ::ResumeThread(pi.hThread);
  }
  ::CloseHandle(pi.hThread);
  return {pi.hProcess, job, pi.dwProcessId};
}

bool signalled(HANDLE h) { return h && ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

DWORD wait_ms(std::optional<SteadyClock::time_point> deadline, std::chrono::milliseconds cap) {
  return static_cast<DWORD>(wait_bound_ms(deadline, cap));
}

// Waits for any of the objects (copies, closed here) or the time.
void wait_objects(std::vector<HANDLE> objects, DWORD ms) {
  std::sort(objects.begin(), objects.end());
  objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
  objects.erase(std::remove(objects.begin(), objects.end(), nullptr), objects.end());
  if (objects.size() > MAXIMUM_WAIT_OBJECTS) {
    // More than one wait takes: the first ones are waited for, the rest looked at again soon.
    for (std::size_t i = MAXIMUM_WAIT_OBJECTS; i < objects.size(); ++i) ::CloseHandle(objects[i]);
    objects.resize(MAXIMUM_WAIT_OBJECTS);
    ms = std::min<DWORD>(ms, 20);
  }
  if (objects.empty())
    ::Sleep(ms);
  else
    ::WaitForMultipleObjects(static_cast<DWORD>(objects.size()), objects.data(), FALSE, ms);
  for (HANDLE h : objects) ::CloseHandle(h);
}

void close_descriptor(int fd) {
  if (windows::close_channel(fd)) return;
  // Sockets are closed as sockets; anything else is a plain handle.
  if (::closesocket(static_cast<SOCKET>(static_cast<unsigned>(fd))) != 0)
    ::CloseHandle(handle_of(fd));
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) close_descriptor(fd_);
  fd_ = fd;
}

FdPair make_pipe() { return windows::make_channel(false); }
FdPair make_socket_pair() { return windows::make_channel(true); }

void set_nonblocking(int fd) {
  if (windows::is_channel(fd)) return windows::channel_set_nonblocking(fd);
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ::SetNamedPipeHandleState(handle_of(fd), &mode, nullptr, nullptr);
}

long read_some(int fd, char* buf, std::size_t n) {
  if (windows::is_channel(fd)) return windows::channel_read(fd, buf, n);
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30));
  if (::ReadFile(handle_of(fd), buf, want, &got, nullptr)) return static_cast<long>(got);
  switch (::GetLastError()) {
    case ERROR_BROKEN_PIPE:
    case ERROR_HANDLE_EOF:
      return 0;
    case ERROR_NO_DATA:  // a pipe without waiting, empty
      return kWouldBlock;
    default:
      return kFailed;
  }
}

long write_some(int fd, const char* data, std::size_t n) {
  if (windows::is_channel(fd)) return windows::channel_write(fd, data, n);
  DWORD put = 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30));
  if (!::WriteFile(handle_of(fd), data, want, &put, nullptr)) return kFailed;
  return put == 0 && n > 0 ? kWouldBlock : static_cast<long>(put);
}

void wait_ready(int fd, bool for_write, int end_fd, std::optional<SteadyClock::time_point> deadline,
                std::chrono::milliseconds cap) {
  wait_objects({windows::wait_object(fd, for_write), windows::wait_object(end_fd, false)},
               wait_ms(deadline, cap));
}

void wait_any_readable(const std::vector<int>& fds,
                       std::optional<SteadyClock::time_point> deadline) {
  std::vector<HANDLE> objects;
  objects.reserve(fds.size());
  for (int fd : fds)
    if (fd != -1) objects.push_back(windows::wait_object(fd, false));
  wait_objects(std::move(objects), wait_ms(deadline, std::chrono::milliseconds(-1)));
}

// Read from the table the parent handed over (the one the C runtime reads at its start), so
// that no runtime check of a number that is not open can end the program; a handle named there
// counts only when it is open in this process.
int inherited_descriptor(int number) {
  if (number < 0) return -1;
  STARTUPINFOW info{};
  info.cb = sizeof info;
  ::GetStartupInfoW(&info);
  HANDLE h = nullptr;
  int count = 0;
  if (info.lpReserved2 && info.cbReserved2 >= sizeof(int))
    std::memcpy(&count, info.lpReserved2, sizeof count);
  const std::size_t needed =
      sizeof(int) + static_cast<std::size_t>(std::max(count, 0)) * (1 + sizeof(HANDLE));
  if (count > number && info.cbReserved2 >= needed) {
    const unsigned char flags = info.lpReserved2[sizeof(int) + static_cast<std::size_t>(number)];
    std::memcpy(&h,
                info.lpReserved2 + sizeof(int) + static_cast<std::size_t>(count) +
                    static_cast<std::size_t>(number) * sizeof(HANDLE),
                sizeof h);
    if (!(flags & 0x01)) h = nullptr;
  }
  if (!h && number <= 2)
    h = ::GetStdHandle(number == 0   ? STD_INPUT_HANDLE
                       : number == 1 ? STD_OUTPUT_HANDLE
                                     : STD_ERROR_HANDLE);
  DWORD how = 0;
  if (!h || h == INVALID_HANDLE_VALUE || !::GetHandleInformation(h, &how)) return -1;
  return fd_of(h);
}

Process::Process(const SpawnOptions& options) {
  started_ = SteadyClock::now();
  const Started s = start(options, false);
  pid_ = static_cast<int>(s.pid);
  own_group_ = s.job != nullptr;
  group_registered_ = own_group_;
  end_fd_.reset(fd_of(s.process));
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.owned[pid_] = {s.process, s.job};
}

Process::~Process() {
  if (pid_ <= 0) return;
  if (!status_) {
    signal_group(kKilled);
    reap(true);
  }
  HANDLE job = nullptr;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.owned.find(pid_);
    if (it != r.owned.end()) {
      job = it->second.job;
      r.owned.erase(it);
    }
  }
  // A group that was let go of keeps running; one still held ends with its job.
  if (job) ::CloseHandle(job);
}

void Process::signal_group(int code) {
  if (pid_ <= 0 || status_) return;
  HANDLE job = own_group_ ? job_of(pid_) : nullptr;
  if (job)
    ::TerminateJobObject(job, static_cast<UINT>(code));
  else
    ::TerminateProcess(handle_of(end_fd_.get()), static_cast<UINT>(code));
}

void Process::release_group() {
  if (!group_registered_) return;
  group_registered_ = false;
  if (HANDLE job = job_of(pid_)) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
}

bool Process::ended() { return status_ || pid_ <= 0 || signalled(handle_of(end_fd_.get())); }

bool Process::reap(bool block) {
  if (status_ || pid_ <= 0) return true;
  const HANDLE h = handle_of(end_fd_.get());
  if (block)
    ::WaitForSingleObject(h, INFINITE);
  else if (!signalled(h))
    return false;
  // As elsewhere, the group is let go of once its leader has ended.
  release_group();
  DWORD code = 0;
  status_ = ::GetExitCodeProcess(h, &code) ? static_cast<int>(code) : -1;
  return true;
}

bool Process::wait_until(SteadyClock::time_point deadline) {
  for (;;) {
    if (reap(false)) return true;
    if (SteadyClock::now() >= deadline) return false;
    ::WaitForSingleObject(handle_of(end_fd_.get()),
                          wait_ms(deadline, std::chrono::milliseconds(-1)));
  }
}

void Process::terminate() {
  if (pid_ > 0 && !status_) ::TerminateProcess(handle_of(end_fd_.get()), kTerminated);
}

void Process::kill() {
  if (pid_ > 0 && !status_) ::TerminateProcess(handle_of(end_fd_.get()), kKilled);
}

void Process::terminate_group() { signal_group(kTerminated); }
void Process::kill_group() { signal_group(kKilled); }

void Process::stop_group(SteadyClock::duration grace) {
  if (!own_group_) return stop(grace);
  if (status_) return;
  signal_group(kTerminated);
  const auto deadline = SteadyClock::now() + grace;
  while (!ended() && SteadyClock::now() < deadline)
    ::WaitForSingleObject(handle_of(end_fd_.get()),
                          wait_ms(deadline, std::chrono::milliseconds(-1)));
  signal_group(kKilled);
  reap(true);
}

std::string find_executable(const std::string& name) {
  if (name.empty()) return "";
  if (names_a_path(name)) {
    const DWORD attributes = ::GetFileAttributesW(wide(name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) ? name
                                                                                             : "";
  }
  // The search path alone: not the working folder, which the system would look in first.
  const wchar_t* path = ::_wgetenv(L"PATH");
  if (!path || !*path) return "";
  const std::wstring wanted = wide(name);
  const bool has_extension = wanted.find(L'.') != std::wstring::npos;
  wchar_t found[MAX_PATH];
  DWORD n = ::SearchPathW(path, wanted.c_str(), has_extension ? nullptr : L".exe", MAX_PATH, found,
                          nullptr);
  if ((n == 0 || n >= MAX_PATH) && has_extension)
    n = ::SearchPathW(path, wanted.c_str(), L".exe", MAX_PATH, found, nullptr);
  return n > 0 && n < MAX_PATH ? narrow(std::wstring(found, n)) : std::string();
}

bool spawn_detached(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.argv = argv;
  options.new_session = true;
  try {
    const Started s = start(options, true);
    ::CloseHandle(s.process);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

int child_ended_signal() { return 0; }

// Jobs end what the agent started when it goes away; no guard process is needed.
void start_process_guard() {}

// The system keeps no ended children around for their parent: nothing to reap.
void reap_children() {}

void end_owned_children(SteadyClock::duration grace) {
  std::vector<HANDLE> processes;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [pid, owned] : r.owned) {
      if (owned.job)
        ::TerminateJobObject(owned.job, kTerminated);
      else
        ::TerminateProcess(owned.process, kTerminated);
      HANDLE copy = nullptr;
      if (::DuplicateHandle(::GetCurrentProcess(), owned.process, ::GetCurrentProcess(), &copy,
                            SYNCHRONIZE, FALSE, 0))
        processes.push_back(copy);
    }
  }
  const auto deadline = SteadyClock::now() + grace;
  for (HANDLE h : processes) {
    ::WaitForSingleObject(h, wait_ms(deadline, std::chrono::milliseconds(-1)));
    ::CloseHandle(h);
  }
}

}  // namespace pemrox::platform
