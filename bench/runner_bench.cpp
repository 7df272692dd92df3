// Per-step overhead of the script runner: run_script_sync on a sealed script whose `run` returns
// at once, against a bare start of the same interpreter (`PEMROX_PYTHON -c pass`), measured side
// by side (alternating) in one run. Prints medians, spread and the ratio of the medians.
//
//   runner_bench [ITERATIONS]        (PEMROX_PYTHON selects the interpreter; default python3)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_folder.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "crypto/content_key.hpp"
#include "crypto/envelope.hpp"
#include "engine/runner.hpp"
#include "percentile.hpp"
#include "python/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

void report(const char* name, const std::vector<double>& ms) {
  std::printf("%-34s median %7.2f ms   p10 %7.2f   p90 %7.2f   (n=%zu)\n", name,
              percentile(ms, 0.5), percentile(ms, 0.1), percentile(ms, 0.9), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pemrox;
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;

  BenchFolder folder("pemrox-runner-bench");
  folder.seal_run("noop", "def run(**kwargs):\n    return None\n");

  const std::vector<std::string> bare = {folder.python(), "-c", "pass"};
  auto bare_start = [&] {
    const auto t = Clock::now();
    python::Process p({bare, {}, -1, -1});
    p.wait();
    return Ms(Clock::now() - t).count();
  };
  auto step = [&](int i) {
    const auto t = Clock::now();
    engine::run_script_sync("noop", {{"session_id", "bench-" + std::to_string(i)}});
    return Ms(Clock::now() - t).count();
  };

  for (int i = 0; i < 5; ++i) {  // warm the page cache and the interpreter's bytecode caches
    bare_start();
    step(-1);
  }
  std::vector<double> bare_ms, step_ms;
  for (int i = 0; i < iterations; ++i) {
    if (i % 2 == 0) {
      bare_ms.push_back(bare_start());
      step_ms.push_back(step(i));
    } else {
      step_ms.push_back(step(i));
      bare_ms.push_back(bare_start());
    }
  }

  std::printf("interpreter: %s\n", folder.python().c_str());
  report("bare start (-c pass)", bare_ms);
  report("run_script_sync, run returns None", step_ms);
  const double ratio = percentile(step_ms, 0.5) / percentile(bare_ms, 0.5);
  std::printf("ratio of medians: %.2f (aim: at most 1.50)\n", ratio);

  return 0;
}
