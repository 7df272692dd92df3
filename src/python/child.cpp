#include "python/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/pyvalue.hpp"
#include "core/text.hpp"

namespace pemrox::python {
namespace {

// Descriptor numbers of the two channels inside the child; the bootstrap knows them.
constexpr int kChildJobFd = 3;
constexpr int kChildRecordFd = 4;

[[noreturn]] void fail(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int poll_ms(std::optional<SteadyClock::time_point> deadline, int cap = -1) {
  if (!deadline) return cap;
  auto left = *deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  long long ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  ms = std::min<long long>(ms, 60'000);
  if (cap >= 0) ms = std::min<long long>(ms, cap);
  return static_cast<int>(ms);
}

bool passed(std::optional<SteadyClock::time_point> deadline) {
  return deadline && SteadyClock::now() >= *deadline;
}

log::Level level_of(std::string_view name) {
  if (name == "DEBUG") return log::Level::debug;
  if (name == "WARNING") return log::Level::warning;
  if (name == "ERROR") return log::Level::error;
  if (name == "CRITICAL") return log::Level::critical;
  return log::Level::info;
}

std::string text_member(const Json& record, const char* name, std::string fallback) {
  auto it = record.find(name);
  if (it == record.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return core::python_str(*it);
}

// The job travels in Python's marshal format, which the child reads with the built-in
// marshal.loads (no import): None "N", True "T", False "F", int "i" (32 bits) or "l" (15-bit
// digits), float "g" (IEEE 754 binary64), str "u" (UTF-8), list "[", dict "{" closed by "0". All
// numbers are little-endian.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_long(std::string& out, bool negative, std::uint64_t magnitude) {
  std::vector<std::uint16_t> digits;
  for (; magnitude; magnitude >>= 15)
    digits.push_back(static_cast<std::uint16_t>(magnitude & 0x7fff));
  out.push_back('l');
  const auto n = static_cast<std::int32_t>(digits.size());
  put_u32(out, static_cast<std::uint32_t>(negative ? -n : n));
  for (std::uint16_t d : digits) {
    out.push_back(static_cast<char>(d & 0xff));
    out.push_back(static_cast<char>(d >> 8));
  }
}

void put_text(std::string& out, std::string_view text) {
  // marshal.loads refuses malformed UTF-8; such bytes become U+FFFD.
  std::string clean;
  if (!core::is_valid_utf8(text)) {
    for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
      if (core::decode_utf8_at(text, i, len) < 0)
        core::append_utf8(clean, 0xFFFD);
      else
        clean.append(text.substr(i, len));
    }
    text = clean;
  }
  out.push_back('u');
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

void marshal_value(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out.push_back('N');
      return;
    case Json::value_t::boolean:
      out.push_back(v.get<bool>() ? 'T' : 'F');
      return;
    case Json::value_t::number_integer: {
      const std::int64_t n = v.get<std::int64_t>();
      if (n >= INT32_MIN && n <= INT32_MAX) {
        out.push_back('i');
        put_u32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(n)));
      } else {
        put_long(out, n < 0,
                 n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n));
      }
      return;
    }
    case Json::value_t::number_unsigned: {
      const std::uint64_t n = v.get<std::uint64_t>();
      if (n <= INT32_MAX) {
        out.push_back('i');
        put_u32(out, static_cast<std::uint32_t>(n));
      } else {
        put_long(out, false, n);
      }
      return;
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      out.push_back('g');
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
      return;
    }
    case Json::value_t::string:
      put_text(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
      out.push_back('[');
      put_u32(out, static_cast<std::uint32_t>(v.size()));
      for (const Json& item : v) marshal_value(item, out);
      return;
    case Json::value_t::object:
      out.push_back('{');
      for (auto it = v.begin(); it != v.end(); ++it) {
        put_text(out, it.key());
        marshal_value(it.value(), out);
      }
      out.push_back('0');
      return;
  }
  out.push_back('N');
}

}  // namespace

Record Record::failure(std::string type, std::string message, std::string traceback) {
  Record r;
  r.success = false;
  r.error_type = std::move(type);
  r.error_message = std::move(message);
  r.traceback = std::move(traceback);
  return r;
}

std::string marshal_dumps(const Json& value) {
  std::string out;
  marshal_value(value, out);
  return out;
}

Record parse_record(const Json& record) {
  Record r;
  if (!record.is_object()) return r;
  auto ok = record.find("success");
  r.success = ok != record.end() && ok->is_boolean() && ok->get<bool>();
  if (r.success) {
    r.result = record.value("result", Json());
    r.result_str = text_member(record, "result_str", "");
  } else {
    r.error_type = text_member(record, "error_type", "Exception");
    r.error_message = text_member(record, "error_message", "Unknown error");
    r.traceback = text_member(record, "traceback", "");
  }
  return r;
}

std::string interpreter() {
  const std::string& configured = config::settings().python;
  return configured.empty() ? "python3" : configured;
}

Child::Child(const std::string& python)
    : process_([&] {
        int job[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, job) != 0)
          fail(errno, "cannot make the job channel");
        if (::pipe2(out, O_CLOEXEC) != 0) {
          int e = errno;
          ::close(job[0]);
          ::close(job[1]);
          fail(e, "cannot make the record channel");
        }
        SpawnOptions options;
        options.argv = {python, "-c", std::string(bootstrap_program())};
        options.fds = {{job[1], kChildJobFd}, {out[1], kChildRecordFd}};
        try {
          Process p(options);
          ::close(job[1]);
          ::close(out[1]);
          job_fd_ = job[0];
          out_fd_ = out[0];
          ::fcntl(job_fd_, F_SETFL, O_NONBLOCK);
          ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
          return p;
        } catch (...) {
          for (int fd : {job[0], job[1], out[0], out[1]}) ::close(fd);
          throw;
        }
      }()) {}

Child::Child(Child&& other) noexcept
    : job_fd_(other.job_fd_),
      out_fd_(other.out_fd_),
      process_(std::move(other.process_)),
      buffer_(std::move(other.buffer_)),
      record_(std::move(other.record_)) {
  other.job_fd_ = -1;
  other.out_fd_ = -1;
}

Child::~Child() {
  close_fd(job_fd_);
  close_fd(out_fd_);
}

bool Child::send(const Job& job, std::optional<SteadyClock::time_point> deadline) {
  if (job_fd_ < 0) return false;
  Json message = Json::object();
  message["command"] = job.command;
  message["module"] = job.module;
  message["filename"] = job.filename;
  message["source"] = job.source;
  message["kwargs"] = job.kwargs.is_object() ? job.kwargs : Json::object();
  message["lib"] = job.lib ? Json(*job.lib) : Json();
  message["declaration"] = job.declaration;
  const std::string data = marshal_dumps(message);

  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(job_fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the child is gone
    if (passed(deadline)) break;
    pollfd p[2] = {{job_fd_, POLLOUT, 0}, {process_.end_fd(), POLLIN, 0}};
    int timeout = poll_ms(deadline, process_.end_fd() < 0 ? 50 : -1);
    if (::poll(p, 2, timeout) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) break;
    if (process_.end_fd() < 0 && !process_.running()) break;
  }
  close_fd(job_fd_);
  return sent == data.size();
}

void Child::cancel() { close_fd(job_fd_); }

void Child::handle_line(std::string_view line) {
  if (line.empty()) return;
  auto message = core::try_parse_json(line);
  if (!message || !message->is_object()) {
    log::warning("Unreadable message from a script process: {}", core::cut_code_points(line, 200));
    return;
  }
  if (auto it = message->find("record"); it != message->end()) {
    if (!record_) record_ = parse_record(*it);
    return;
  }
  if (auto it = message->find("log"); it != message->end()) {
    std::string level = it->is_string() ? it->get<std::string>() : "INFO";
    log::write(level_of(level), text_member(*message, "msg", ""));
  }
}

bool Child::pump(std::optional<SteadyClock::time_point> deadline, bool stop_at_record) {
  char buf[65536];
  for (;;) {
    if (out_fd_ < 0) return false;
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      // What the buffer held before has no line break: only the new bytes are searched.
      std::size_t search = buffer_.size();
      buffer_.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buffer_.find('\n', search)) != std::string::npos;
           start = search = nl + 1)
        handle_line(std::string_view(buffer_).substr(start, nl - start));
      buffer_.erase(0, start);
      if (stop_at_record && record_) return true;
      continue;
    }
    if (n == 0) {
      handle_line(buffer_);
      buffer_.clear();
      close_fd(out_fd_);
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      close_fd(out_fd_);
      return false;
    }
    if (passed(deadline)) return true;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, poll_ms(deadline)) < 0 && errno != EINTR) return true;
    if (p.revents == 0 && passed(deadline)) return true;
  }
}

Child::Outcome Child::wait_record(std::optional<SteadyClock::time_point> deadline, Record& record) {
  if (!record_) pump(deadline, true);
  if (record_) {
    record = *record_;
    return Outcome::record;
  }
  return out_fd_ < 0 ? Outcome::ended : Outcome::deadline;
}

bool Child::wait_exit(SteadyClock::duration d) {
  const auto deadline = SteadyClock::now() + d;
  for (;;) {
    if (!process_.running()) {
      // Whatever it wrote before it ended.
      if (out_fd_ >= 0) pump(SteadyClock::now(), false);
      return true;
    }
    if (SteadyClock::now() >= deadline) return false;
    if (out_fd_ >= 0) {
      pollfd p[2] = {{out_fd_, POLLIN, 0}, {process_.end_fd(), POLLIN, 0}};
      int timeout = poll_ms(deadline, process_.end_fd() < 0 ? 5 : -1);
      if (::poll(p, 2, timeout) < 0 && errno != EINTR) return process_.wait_until(deadline);
      if (p[0].revents) pump(SteadyClock::now(), false);
    } else {
      return process_.wait_until(deadline);
    }
  }
}

}  // namespace pemrox::python
