#include "python/spare.hpp"

#include <condition_variable>
#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/settings.hpp"
#include "platform/environment.hpp"

namespace pemrox::python {
namespace {

// A spare that ends sooner than this after its start (an interpreter that cannot run the
// bootstrap) is not replaced until the next take, so that a broken interpreter is not started
// again and again.
constexpr auto kShortestLife = std::chrono::seconds(1);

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
};

struct Keeper {
  std::mutex mutex;
  std::condition_variable changed;
  std::list<Spare> ready;
  std::size_t target = 0;  // spares to hold
  std::string python;      // the interpreter new spares start
  bool held = false;       // a start failed or a spare died young: none until the next take
  bool stopped = false;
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

  void keep() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopped || (!held && ready.size() < target); });
      if (stopped) return;
      const std::string wanted = python;
      lock.unlock();
      std::list<Spare> made;
      bool failed = false;
      try {
        made = start(wanted);
      } catch (const std::system_error&) {
        failed = true;
      }
      lock.lock();
      if (failed) held = true;
      if (!stopped && python == wanted && ready.size() < target) ready.splice(ready.end(), made);
      if (!made.empty()) {
        lock.unlock();
        made.clear();  // not wanted any more: ended and reaped
        lock.lock();
      }
    }
  }

  // Under the lock: asks for `count` spares of `interpreter` and starts the thread that makes
  // them.
  void want(std::size_t count, const std::string& interpreter) {
    target = stopped ? 0 : count;
    python = interpreter;
    held = false;
    if (target > 0 && !thread.joinable()) thread = std::thread([this] { keep(); });
    changed.notify_all();
  }
};

Keeper& keeper() {
  static Keeper* k = new Keeper;  // its thread may still wait when static objects are destroyed
  return *k;
}

std::size_t wanted_spares() {
  return static_cast<std::size_t>(std::max(0, config::settings().spare_interpreters));
}

}  // namespace

Child take_child() {
  const std::string python = interpreter();
  const std::size_t count = wanted_spares();
  Keeper& k = keeper();
  std::list<Spare> taken, unfit;
  {
    std::lock_guard lock(k.mutex);
    if (!k.ready.empty()) {
      const Surroundings here = Surroundings::now();
      for (auto it = k.ready.begin(); it != k.ready.end();) {
        auto next = std::next(it);
        const bool fits = it->python == python && it->surroundings == here && count > 0 &&
                          !it->child.process().ended();
        if (fits && taken.empty())
          taken.splice(taken.end(), k.ready, it);
        else if (!fits)
          unfit.splice(unfit.end(), k.ready, it);
        it = next;
      }
    }
    k.want(count, python);
  }
  unfit.clear();  // ended and reaped outside the lock
  if (!taken.empty()) return std::move(taken.front().child);
  return Child(python);
}

void start_spares() {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  k.want(wanted_spares(), interpreter());
}

void reap_spares() {
  Keeper& k = keeper();
  std::list<Spare> ended;
  {
    std::lock_guard lock(k.mutex);
    for (auto it = k.ready.begin(); it != k.ready.end();) {
      auto next = std::next(it);
      if (it->child.process().ended()) {
        if (SteadyClock::now() - it->child.started() < kShortestLife) k.held = true;
        ended.splice(ended.end(), k.ready, it);
      }
      it = next;
    }
    if (!ended.empty()) k.changed.notify_all();
  }
  ended.clear();
}

void stop_spares() {
  Keeper& k = keeper();
  std::list<Spare> left;
  {
    std::lock_guard lock(k.mutex);
    k.stopped = true;
    k.target = 0;
    left.swap(k.ready);
    k.changed.notify_all();
  }
  if (k.thread.joinable()) k.thread.join();
  // A spare the thread made while it was asked to stop went with it.
  left.clear();
}

}  // namespace pemrox::python
