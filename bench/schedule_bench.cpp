// The job scheduler in one process: the time to register 10,000 calendar schedules, and the
// lateness of 100 fires of an interval job whose body runs a sealed task script in its fresh
// child, as a scheduled step does. Lateness is taken from the due time to (a) the body's start on
// a job thread and (b) the first line of the task script's module, which includes the
// interpreter's own start; a bare `PEMROX_PYTHON -c pass` is timed in the same run for scale.
//
//   schedule_bench [FIRES] [INTERVAL_MS]      (defaults 100 and 250)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_folder.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "crypto/content_key.hpp"
#include "crypto/envelope.hpp"
#include "engine/runner.hpp"
#include "percentile.hpp"
#include "python/process.hpp"
#include "schedule/jobs.hpp"
#include "schedule/trigger.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Ms = duration<double, std::milli>;

void report(const char* name, const std::vector<double>& ms) {
  std::printf("%-44s median %7.2f ms   p90 %7.2f   worst %7.2f   (n=%zu)\n", name,
              percentile(ms, 0.5), percentile(ms, 0.9), *std::max_element(ms.begin(), ms.end()),
              ms.size());
}

double epoch_seconds(system_clock::time_point t) {
  return duration<double>(t.time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pemrox;
  const int fires = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const auto interval = milliseconds(argc > 2 ? std::max(50, std::atoi(argv[2])) : 250);

  BenchFolder folder("pemrox-schedule-bench");
  core::set_korean_time_zone();
  folder.seal_run("stamp", "import time\nT = time.time()\ndef run(**kwargs):\n    return T\n");

  // Registration: 10,000 rows of every kind, built and added as the start-up does.
  {
    schedule::JobScheduler scheduler;
    scheduler.start();
    const char* kinds[] = {"daily", "weekly", "monthly", "cron"};
    const auto t = steady_clock::now();
    for (int i = 0; i < 10000; ++i) {
      Json row = {{"schedule_id", i},
                  {"frequency", kinds[i % 4]},
                  {"run_hour", i % 24},
                  {"run_minute", (i / 24) % 60},
                  {"day_of_week", "\"1,3,5\""},
                  {"day_of_month", i % 31 + 1},
                  {"cron_expr", "*/7 9-18 * * mon-fri"}};
      scheduler.add_job("schedule_" + std::to_string(i), schedule::build_trigger(row), [] {});
    }
    std::printf("register 10,000 schedules                    %7.2f ms\n",
                Ms(steady_clock::now() - t).count());
    scheduler.shutdown(seconds(1));
  }

  // Side-by-side floor: a bare interpreter start.
  std::vector<double> bare;
  for (int i = 0; i < 20; ++i) {
    const auto t = steady_clock::now();
    python::Process p({{folder.python(), "-c", "pass"}, {}, -1, -1});
    p.wait();
    bare.push_back(Ms(steady_clock::now() - t).count());
  }

  std::mutex m;
  std::vector<double> to_body, to_script;
  schedule::JobScheduler scheduler;
  scheduler.start();
  const auto start = system_clock::now();
  int n = 0;
  scheduler.add_job("stamp", std::make_shared<schedule::IntervalTrigger>(interval, start), [&] {
    const auto body = system_clock::now();
    const auto k = (body - start) / interval;  // the fire this is (never early)
    const double due = epoch_seconds(start + k * interval);
    int i = 0;
    {
      std::lock_guard lock(m);
      i = n++;
    }
    const engine::ScriptResult r =
        engine::run_script("stamp", {{"session_id", "bench-" + std::to_string(i)}});
    std::lock_guard lock(m);
    to_body.push_back((epoch_seconds(body) - due) * 1000);
    to_script.push_back((r.value.get<double>() - due) * 1000);
  });
  while (true) {
    {
      std::lock_guard lock(m);
      if (static_cast<int>(to_script.size()) >= fires) break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  scheduler.shutdown(seconds(5));

  std::printf("interpreter: %s, %d fires every %lld ms\n", folder.python().c_str(), fires,
              static_cast<long long>(interval.count()));
  report("due -> body starts on a job thread", to_body);
  report("due -> task script's first line (child)", to_script);
  report("bare interpreter start (-c pass), floor", bare);

  return 0;
}
