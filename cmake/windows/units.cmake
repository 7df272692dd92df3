# The unit files left out of the Windows build of the unit tests (make test-windows), each for
# what it needs that a Windows machine does not give (or that has no Windows form in the tests
# yet).
set(PEMROX_WINDOWS_UNITS_LEFT_OUT
  # descriptor limits (setrlimit)
  test_core_files.cpp
  # a forked copy of the test program
  test_db_open.cpp
  # permission bits and the Linux pack tool
  test_pack.cpp
  # zombies and /proc: POSIX reaping
  test_process_reap.cpp
  # the stop requests as signals (std::raise): the Windows ones are driven against the agent under
  # Wine (tests/windows/)
  test_platform_stop_requests.cpp
  # a Python interpreter for task scripts (none for Windows here), signals and setenv
  test_runner.cpp test_live_runs.cpp test_spare.cpp test_requirements.cpp
)
