#include "python/child.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "config/settings.hpp"
#include "core/text.hpp"
#include "platform/async_io.hpp"

namespace pemrox::python {
namespace {

// Descriptor numbers of the two channels inside the child; the bootstrap knows them.
constexpr int kChildJobFd = 3;
constexpr int kChildRecordFd = 4;

bool passed(std::optional<SteadyClock::time_point> deadline) {
  return deadline && SteadyClock::now() >= *deadline;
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

std::string marshal_dumps(const Json& value) {
  std::string out;
  marshal_value(value, out);
  return out;
}

std::string interpreter() {
  const std::string& configured = config::settings().python;
  return configured.empty() ? "python3" : configured;
}

Child::Child(const std::string& python)
    : process_([&] {
        platform::FdPair job = platform::make_socket_pair();
        platform::FdPair out = platform::make_pipe();
        SpawnOptions options;
        options.argv = {python, "-c", std::string(bootstrap_program())};
        options.fds = {{job.second.get(), kChildJobFd}, {out.second.get(), kChildRecordFd}};
        options.own_group = true;
        Process p(options);
        job_ = std::move(job.first);
        out_ = std::move(out.first);
        platform::set_nonblocking(job_.get());
        platform::set_nonblocking(out_.get());
        return p;
      }()) {}

namespace {

std::string job_message(const Job& job) {
  Json message = Json::object();
  message["command"] = job.command;
  message["module"] = job.module;
  message["filename"] = job.filename;
  message["source"] = job.source;
  message["kwargs"] = job.kwargs.is_object() ? job.kwargs : Json::object();
  message["lib"] = job.lib ? Json(*job.lib) : Json();
  message["declaration"] = job.declaration;
  return marshal_dumps(message);
}

}  // namespace

bool Child::send(const Job& job, std::optional<SteadyClock::time_point> deadline) {
  if (!job_) return false;
  const std::string data = job_message(job);
  std::size_t sent = 0;
  while (sent < data.size()) {
    long n = platform::write_some(job_.get(), data.data() + sent, data.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == platform::kFailed || passed(deadline) || process_.ended()) break;
    platform::wait_ready(job_.get(), true, process_.end_fd(), deadline);
  }
  job_.reset();
  return sent == data.size();
}

boost::asio::awaitable<bool> Child::async_send(const Job& job,
                                               std::optional<SteadyClock::time_point> deadline) {
  if (!job_) co_return false;
  const std::string data = job_message(job);
  std::size_t sent = 0;
  {
    platform::AsyncWatch watch(co_await boost::asio::this_coro::executor, job_.get());
    while (sent < data.size()) {
      long n = platform::write_some(job_.get(), data.data() + sent, data.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n == platform::kFailed || process_.ended()) break;
      const bool ready = co_await watch.writable(deadline);
      if (!ready) break;
    }
  }
  job_.reset();
  co_return sent == data.size();
}

void Child::cancel() { job_.reset(); }

Child::Readiness Child::readiness() {
  if (drain(false) != Read::later || !job_) return Readiness::gone;
  return records_.loaded() ? Readiness::waiting : Readiness::starting;
}

Child::Read Child::drain(bool stop_at_record) {
  char buf[65536];
  for (;;) {
    if (!out_ || out_ended_) return Read::closed;
    if (records_.overflowed()) return Read::overflow;
    long n = platform::read_some(out_.get(), buf, sizeof buf);
    if (n > 0) {
      if (!records_.feed(std::string_view(buf, static_cast<std::size_t>(n)))) return Read::overflow;
      if (stop_at_record && records_.record()) return Read::record;
      continue;
    }
    if (n == 0 || n == platform::kFailed) {
      records_.end(n == 0);
      out_ended_ = true;  // closed with the child: a watch may still hold its number
      return stop_at_record && records_.record() ? Read::record : Read::closed;
    }
    return stop_at_record && records_.record() ? Read::record : Read::later;
  }
}

Child::Outcome Child::outcome_after(Read r, Record& record) {
  if (r == Read::overflow) return Outcome::overflow;
  if (records_.record()) {
    record = *records_.record();
    return Outcome::record;
  }
  return r == Read::closed ? Outcome::ended : Outcome::deadline;
}

Child::Outcome Child::wait_record(std::optional<SteadyClock::time_point> deadline, Record& record) {
  Read r = Read::later;
  while (!records_.record()) {
    r = drain(true);
    if (r != Read::later || passed(deadline)) break;
    platform::wait_ready(out_.get(), false, -1, deadline);
  }
  return outcome_after(r, record);
}

boost::asio::awaitable<Child::Outcome> Child::async_wait_record(
    std::optional<SteadyClock::time_point> deadline, Record& record) {
  Read r = Read::later;
  if (!records_.record() && !out_ended_) {
    platform::AsyncWatch watch(co_await boost::asio::this_coro::executor, out_.get());
    for (;;) {
      r = drain(true);
      if (r != Read::later) break;
      const bool ready = co_await watch.readable(deadline);
      if (!ready) break;
    }
  }
  co_return outcome_after(r, record);
}

bool Child::wait_exit(SteadyClock::duration d) {
  const auto deadline = SteadyClock::now() + d;
  for (;;) {
    if (process_.ended()) {
      drain(false);  // whatever it wrote before it ended
      process_.wait();
      return true;
    }
    if (SteadyClock::now() >= deadline) return false;
    if (out_ended_) return process_.wait_until(deadline);
    platform::wait_ready(out_.get(), false, process_.end_fd(), deadline);
    if (drain(false) == Read::overflow) return false;
  }
}

boost::asio::awaitable<bool> Child::async_wait_exit(SteadyClock::duration d) {
  const auto deadline = SteadyClock::now() + d;
  if (!out_ended_) {
    // While the channel is open its messages are forwarded; the end is looked for between them.
    platform::AsyncWatch watch(co_await boost::asio::this_coro::executor, out_.get());
    while (!out_ended_ && !process_.ended() && SteadyClock::now() < deadline) {
      const std::optional<SteadyClock::time_point> next =
          std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(20));
      co_await watch.readable(next);
      if (drain(false) == Read::overflow) co_return false;
    }
  }
  const std::optional<SteadyClock::time_point> until = deadline;
  const bool ended = co_await platform::async_wait_end(process_, until);
  if (!ended) co_return false;
  drain(false);
  process_.wait();
  co_return true;
}

}  // namespace pemrox::python
