#include "python/spare.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "platform/environment.hpp"
#include "python/spare_policy.hpp"

namespace pemrox::python {
namespace {

// A spare that ends sooner than this after its start (an interpreter that cannot run the
// bootstrap) is not replaced until the next take, so that a broken interpreter is not started
// again and again.
constexpr auto kShortestLife = std::chrono::seconds(1);

// The replacement of a spare taken from a settled pool (every spare loaded, none on the way)
// starts this long after the take. An interpreter's start keeps a processor busy for its first
// ten milliseconds or so, and started at the take it competes with the very step that took the
// spare: the step's record, the run's end and its run event wait behind it for a processor
// (measured here: 2 to 3 ms of a 7 ms run). A take that finds the pool short ends the hold at
// once, so back-to-back steps get their replacements as soon as before.
constexpr auto kRefillHold = std::chrono::milliseconds(20);

// What a child started now would get, besides its interpreter.
struct Surroundings {
  std::string cwd;
  std::string environment;

  static Surroundings now() {
    std::error_code ec;
    return {std::filesystem::current_path(ec).string(), platform::environment_text()};
  }
  bool operator==(const Surroundings&) const = default;
};

struct Spare {
  Child child;
  std::string python;
  Surroundings surroundings;
  Child::Readiness readiness = Child::Readiness::starting;

  Child::Readiness look() {
    if (readiness != Child::Readiness::gone) readiness = child.readiness();
    if (readiness != Child::Readiness::gone && child.process().ended())
      readiness = Child::Readiness::gone;
    return readiness;
  }
};

// Interpreters starting at once: a burst of steps gets its spares back in parallel without the
// starts taking the machine.
std::size_t parallel_starts() {
  static const std::size_t starts =
      std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);  // read once
  return starts;
}

// One thread keeps the spares: it starts them (up to parallel_starts() still loading at once),
// sees them load or die through their record channels, and ends the ones beyond the count the
// policy holds. Takes and the stop wake it through a pipe.
struct Keeper {
  std::mutex mutex;
  std::list<Spare> ready;  // in the order they were started
  // Spares the thread is starting outside the lock, not in `ready` yet: on the way all the same.
  std::size_t spawning = 0;
  SparePolicy policy;
  std::string python;  // the interpreter new spares start
  bool held = false;   // a start failed or a spare died young: none until the next take
  // No start before this (kRefillHold after a take from a settled pool); counted as a spare on
  // the way while it lasts.
  platform::SteadyClock::time_point refill_at{};
  bool stopped = false;
  platform::FdPair wake;  // written to wake the thread; both ends non-blocking
  std::thread thread;

  // Starts one spare; empty when the working directory or the environment changed meanwhile,
  // so that the spare may not have got what it records.
  static std::list<Spare> start(const std::string& python) {
    std::list<Spare> made;
    const Surroundings before = Surroundings::now();
    made.push_back(Spare{Child(python), python, before});
    if (!(Surroundings::now() == before)) made.clear();
    return made;
  }

  void notify() {
    if (wake.second) platform::write_some(wake.second.get(), "w", 1);
  }

  // Outside the lock: waits for one of `fds` (the wake pipe first) or `until`, then empties the
  // wake pipe.
  void wait_for_wake(const std::vector<int>& fds,
                     std::optional<platform::SteadyClock::time_point> until) {
    platform::wait_any_readable(fds, until);
    char drained[64];
    while (platform::read_some(wake.first.get(), drained, sizeof drained) > 0) {
    }
  }

  // Under the lock: takes out the spares that died (holding further starts when one died
  // young) and those beyond `count`, the youngest first.
  std::list<Spare> sort_out(std::size_t count) {
    std::list<Spare> gone;
    for (auto it = ready.begin(); it != ready.end();) {
      auto next = std::next(it);
      if (it->look() == Child::Readiness::gone) {
        if (platform::SteadyClock::now() - it->child.started() < kShortestLife) held = true;
        gone.splice(gone.end(), ready, it);
      }
      it = next;
    }
    while (ready.size() > count) gone.splice(gone.begin(), ready, std::prev(ready.end()));
    return gone;
  }

  void keep() {
    std::unique_lock lock(mutex);
    std::vector<int> watched;
    while (!stopped) {
      const std::size_t count = policy.target(platform::SteadyClock::now());
      std::list<Spare> gone = sort_out(count);
      if (!gone.empty()) {
        lock.unlock();
        gone.clear();  // ended and reaped outside the lock
        lock.lock();
        continue;
      }
      const auto starting =
          static_cast<std::size_t>(std::count_if(ready.begin(), ready.end(), [](const Spare& s) {
            return s.readiness == Child::Readiness::starting;
          }));
      const bool wanted_now = !held && ready.size() < count && starting < parallel_starts();
      if (wanted_now && platform::SteadyClock::now() < refill_at) {
        // The step that took the last spare runs first; a take or the stop ends the wait early.
        watched.assign(1, wake.first.get());
        const auto until = refill_at;
        lock.unlock();
        wait_for_wake(watched, until);
        lock.lock();
        continue;
      }
      if (wanted_now) {
        const std::string wanted = python;
        ++spawning;
        lock.unlock();
        std::list<Spare> made;
        bool failed = false;
        try {
          made = start(wanted);
        } catch (const std::system_error&) {
          failed = true;
        }
        lock.lock();
        --spawning;
        if (failed) held = true;
        if (!stopped && python == wanted) ready.splice(ready.end(), made);
        if (!made.empty()) {
          lock.unlock();
          made.clear();  // not wanted any more: ended and reaped
          lock.lock();
        }
        continue;
      }
      // Waits for a spare to load or die, a take or the stop, or the time the count falls.
      watched.assign(1, wake.first.get());
      for (const Spare& s : ready) watched.push_back(s.child.readiness_fd());
      const auto until = policy.next_fall();
      lock.unlock();
      // A spare taken meanwhile may have its descriptor closed: that wakes the wait at worst.
      wait_for_wake(watched, until);
      lock.lock();
    }
  }

  // Under the lock: the settings as they are now, and the thread that keeps the spares.
  void want(std::size_t base, std::size_t most, const std::string& interpreter) {
    policy.configure(stopped ? 0 : base, stopped ? 0 : most);
    python = interpreter;
    held = false;
    if (base > 0 && !stopped && !thread.joinable()) {
      try {
        wake = platform::make_pipe();
        platform::set_nonblocking(wake.first.get());
        platform::set_nonblocking(wake.second.get());
        thread = std::thread([this] { keep(); });
      } catch (const std::system_error&) {
        held = true;  // no spares where the system gives no pipe; every child on demand
      }
    }
    notify();
  }
};

Keeper& keeper() {
  static Keeper* k = new Keeper;  // its thread may still wait when static objects are destroyed
  return *k;
}

struct Counts {
  std::size_t base;
  std::size_t most;
};

Counts wanted_spares() {
  const config::Settings& s = config::settings();
  return {static_cast<std::size_t>(std::max(0, s.spare_interpreters)),
          static_cast<std::size_t>(std::max(0, s.spare_max))};
}

}  // namespace

Child take_child() {
  const std::string python = interpreter();
  const Counts counts = wanted_spares();
  Keeper& k = keeper();
  std::list<Spare> taken, unfit;
  {
    std::lock_guard lock(k.mutex);
    const auto now = platform::SteadyClock::now();
    const bool refill_held = now < k.refill_at;
    std::size_t waiting = 0, starting = k.spawning + (refill_held ? 1 : 0);
    if (!k.ready.empty()) {
      const Surroundings here = Surroundings::now();
      auto chosen = k.ready.end();
      for (auto it = k.ready.begin(); it != k.ready.end();) {
        auto next = std::next(it);
        const Child::Readiness r = it->look();
        if (it->python != python || !(it->surroundings == here) || counts.base == 0 ||
            r == Child::Readiness::gone) {
          unfit.splice(unfit.end(), k.ready, it);
        } else {
          // The oldest loaded one, else the oldest still starting (the nearest to loaded).
          const bool loaded = r == Child::Readiness::waiting;
          (loaded ? waiting : starting) += 1;
          if (chosen == k.ready.end() || (loaded && chosen->readiness != Child::Readiness::waiting))
            chosen = it;
        }
        it = next;
      }
      if (chosen != k.ready.end()) taken.splice(taken.end(), k.ready, chosen);
    }
    // Only a take from a settled pool holds its replacement back; one that finds a spare on the
    // way (a start, or a held replacement) is part of a burst and ends the hold.
    const bool settled =
        !taken.empty() && starting == 0 && taken.front().readiness == Child::Readiness::waiting;
    k.refill_at = settled ? now + kRefillHold : platform::SteadyClock::time_point{};
    k.want(counts.base, counts.most, python);
    k.policy.taken(now, waiting, starting);
  }
  unfit.clear();  // ended and reaped outside the lock
  if (!taken.empty()) return std::move(taken.front().child);
  return Child(python);
}

void start_spares() {
  const Counts counts = wanted_spares();
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  k.want(counts.base, counts.most, interpreter());
}

void stop_spares() {
  Keeper& k = keeper();
  std::list<Spare> left;
  {
    std::lock_guard lock(k.mutex);
    k.stopped = true;
    k.policy.configure(0, 0);
    left.swap(k.ready);
    k.notify();
  }
  if (k.thread.joinable()) k.thread.join();
  // A spare the thread made while it was asked to stop went with it.
  left.clear();
}

}  // namespace pemrox::python
