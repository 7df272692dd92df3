// The process layer's promises, checked with a child program of its own (platform_test_child):
// a child gets the descriptors its plan names and no others, a child tree ends on a stop and when
// the process that started it dies, the single-instance lock is held by one process at a time,
// a file replaced while another process has it open is replaced whole, and a reader of whole
// files keeps no one from replacing, renaming or removing the file it reads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "platform/lock_file.hpp"
#include "platform/own_files.hpp"
#include "platform/process.hpp"

namespace pemrox::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string child_program() {
  for (const char* name : {"platform_test_child", "platform_test_child.exe"}) {
    const fs::path found = find_own_file(OwnFiles::kPlugins, name);
    if (!found.empty()) return found.string();
  }
  ADD_FAILURE() << "platform_test_child is not beside the tests";
  return "platform_test_child";
}

SpawnOptions plan(std::vector<std::string> args) {
  SpawnOptions options;
  options.argv = {child_program()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return options;
}

// What the agent's end of a pipe brings until `until` passes: the bytes, and whether the stream
// ended (every writer gone) by then.
struct Read {
  std::string text;
  bool ended = false;
};
Read read_until(int fd, SteadyClock::time_point until, const std::string& stop_at = "") {
  set_nonblocking(fd);
  Read r;
  char buf[4096];
  for (;;) {
    const long n = read_some(fd, buf, sizeof buf);
    if (n > 0) {
      r.text.append(buf, static_cast<std::size_t>(n));
      if (!stop_at.empty() && r.text.find(stop_at) != std::string::npos) return r;
      continue;
    }
    if (n == 0 || n == kFailed) {
      r.ended = true;
      return r;
    }
    if (SteadyClock::now() >= until) return r;
    wait_ready(fd, false, -1, until);
  }
}

std::string read_line(int fd, std::chrono::seconds within = 20s) {
  return read_until(fd, SteadyClock::now() + within, "\n").text;
}

TEST(PlatformProcess, NamedDescriptorsReachTheChildUnderTheirNumbers) {
  FdPair job = make_socket_pair();
  FdPair out = make_pipe();
  SpawnOptions options = plan({"echo"});
  options.fds = {{job.second.get(), 3}, {out.second.get(), 4}};
  options.own_group = true;
  Process child(options);
  job.second.reset();
  out.second.reset();
  // More than one pipe's buffer, so that the writes wait for the child to read.
  std::string sent;
  for (int i = 0; sent.size() < 300'000; ++i) sent += "line " + std::to_string(i) + "\n";
  std::size_t put = 0;
  while (put < sent.size()) {
    const long n = write_some(job.first.get(), sent.data() + put, sent.size() - put);
    ASSERT_GT(n, 0) << "the job channel failed after " << put << " bytes";
    put += static_cast<std::size_t>(n);
  }
  job.first.reset();  // the child's read ends here, after every byte written
  const Read back = read_until(out.first.get(), SteadyClock::now() + 30s);
  EXPECT_TRUE(back.ended);
  EXPECT_EQ(back.text.size(), sent.size());
  EXPECT_TRUE(back.text == sent) << "the bytes came back changed";
  ASSERT_TRUE(child.wait_for(20s));
  EXPECT_EQ(child.exit_status(), 0);
}

TEST(PlatformProcess, AChildHoldsOnlyTheDescriptorsItsPlanNames) {
  FdPair named = make_pipe();
  FdPair other = make_pipe();  // this process holds its write end while the child runs
  FdPair input = make_pipe();  // the child waits until this ends
  SpawnOptions options = plan({"probe"});
  options.fds = {{named.second.get(), 3}};
  options.stdin_fd = input.first.get();
  Process child(options);
  named.second.reset();
  other.second.reset();
  const Read report = read_until(named.first.get(), SteadyClock::now() + 20s, " ");
  EXPECT_EQ(report.text, "3 ") << "the child was handed descriptors its plan does not name";
  // The only writer of `other` is gone: its end comes at once, the child holding no copy.
  const Read rest = read_until(other.first.get(), SteadyClock::now() + 5s);
  EXPECT_TRUE(rest.ended) << "the child holds a descriptor it was not handed";
  EXPECT_FALSE(child.ended());
  input.second.reset();
  ASSERT_TRUE(child.wait_for(20s));
  EXPECT_EQ(child.exit_status(), 0);
}

TEST(PlatformProcess, AStopEndsTheWholeTree) {
  FdPair out = make_pipe();
  SpawnOptions options = plan({"tree"});
  options.stdout_fd = out.second.get();
  options.own_group = true;
  Process child(options);
  out.second.reset();
  ASSERT_EQ(read_line(out.first.get()), "started\n");
  child.stop_group(1s);
  EXPECT_TRUE(child.exit_status().has_value());
  // The grandchild held the same pipe: its end means the grandchild is gone too.
  const Read rest = read_until(out.first.get(), SteadyClock::now() + 10s);
  EXPECT_TRUE(rest.ended) << "a grandchild outlived the stop of its tree";
}

#ifdef _WIN32
// A program the system starts without giving a process handle (under Wine, a Unix program such
// as /bin/true) cannot be owned: the start is refused, alone or as a group's leader.
TEST(PlatformProcess, AProgramTheSystemGivesNoProcessHandleForIsRefused) {
  for (const bool group : {false, true}) {
    SpawnOptions options;
    options.argv = {"Z:\\bin\\true"};
    options.own_group = group;
    EXPECT_THROW(Process{options}, std::system_error) << (group ? "group" : "alone");
  }
}
#endif

TEST(PlatformProcess, TheTreeEndsWhenTheProcessThatStartedItDies) {
  FdPair out = make_pipe();
  SpawnOptions options = plan({"agent"});
  options.stdout_fd = out.second.get();
  Process agent(options);
  out.second.reset();
  // Both lines, in either order: the tree runs and its start has returned in the agent.
  const auto until = SteadyClock::now() + 20s;
  std::string said;
  while (SteadyClock::now() < until && (said.find("started\n") == std::string::npos ||
                                        said.find("holding\n") == std::string::npos))
    said += read_until(out.first.get(), until, "\n").text;
  ASSERT_EQ(said.size(), std::string("started\nholding\n").size()) << said;
  agent.kill();  // no chance to end anything itself
  ASSERT_TRUE(agent.wait_for(10s));
  const Read rest = read_until(out.first.get(), SteadyClock::now() + 10s);
  EXPECT_TRUE(rest.ended) << "the tree outlived the process that started it";
}

class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("pemrox-platform-" + std::to_string(SteadyClock::now().time_since_epoch().count()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // A file of the folder, replaced into place with `content`.
  fs::path written(const std::string& name, std::string_view content) {
    const fs::path target = folder_ / name;
    ReplacementFile first(target);
    first.write(content);
    first.commit();
    return target;
  }
  static std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path folder_;
};

struct Holder {
  FdPair input = make_pipe();
  FdPair out = make_pipe();
  std::optional<Process> process;

  explicit Holder(std::vector<std::string> args) {
    SpawnOptions options = plan(std::move(args));
    options.stdin_fd = input.first.get();
    options.stdout_fd = out.second.get();
    process.emplace(options);
    input.first.reset();
    out.second.reset();
  }
  // Lets the holder go on: it ends after what it does then.
  Read finish() {
    input.second.reset();
    Read rest = read_until(out.first.get(), SteadyClock::now() + 20s);
    EXPECT_TRUE(process->wait_for(20s));
    return rest;
  }
};

TEST_F(PlatformFiles, TheLockIsHeldByOneProcessAtATime) {
  const fs::path lock = folder_ / "agent.lock";
  Holder first({"lock", lock.string()});
  ASSERT_EQ(read_line(first.out.first.get()), "created\n");
  {
    LockFile here(lock);
    EXPECT_EQ(here.state(), LockFile::State::held);
  }
  Holder second({"lock", lock.string()});
  EXPECT_EQ(read_line(second.out.first.get()), "held\n");
  second.finish();
  first.finish();
  LockFile after(lock);
  EXPECT_EQ(after.state(), LockFile::State::left_behind);
}

TEST_F(PlatformFiles, TheLockIsFreeOnceItsHolderIsKilled) {
  const fs::path lock = folder_ / "agent.lock";
  Holder holder({"lock", lock.string()});
  ASSERT_EQ(read_line(holder.out.first.get()), "created\n");
  holder.process->kill();
  ASSERT_TRUE(holder.process->wait_for(10s));
  LockFile after(lock);
  EXPECT_EQ(after.state(), LockFile::State::left_behind);
}

// The other process holds the file until it is told to let go, after the replacement: a
// replacement that waited for it would fail, not succeed late. The holder opens it as most
// programs do ("hold") or through the agent's whole-file reader ("read").
TEST_F(PlatformFiles, AFileHeldOpenByAnotherProcessIsReplacedWholeAndAtOnce) {
  for (const char* how : {"hold", "read"}) {
    SCOPED_TRACE(how);
    const fs::path target = written(std::string(how) + ".json", "old content");
    Holder reader({how, target.string()});
    ASSERT_EQ(read_line(reader.out.first.get()), "open\n");
    ReplacementFile next(target);
    next.write("new content, longer than the old");
    ASSERT_NO_THROW(next.commit());
    EXPECT_EQ(content_of(target), "new content, longer than the old");
    // The other process still reads the file it opened, whole and unchanged.
    EXPECT_EQ(reader.finish().text, "old content");
  }
}

TEST_F(PlatformFiles, AReplacementWaitsForAReaderThatKeepsOthersFromIt) {
  const fs::path target = written("settings.json", "old content");
  // A reader of the common kind, open for a moment longer (on Windows it shares no deletion).
  Holder reader({"glance", target.string()});
  ASSERT_EQ(read_line(reader.out.first.get()), "old content\n");
  ReplacementFile next(target);
  next.write("new content");
  ASSERT_NO_THROW(next.commit());
  EXPECT_EQ(content_of(target), "new content");
  reader.finish();
}

TEST_F(PlatformFiles, AFileHeldByAWholeFileReaderCanBeRenamedAndRemoved) {
  const fs::path target = written("token.json", "old content");
  const fs::path moved = folder_ / "token.json.old";
  Holder reader({"read", target.string()});
  ASSERT_EQ(read_line(reader.out.first.get()), "open\n");
  std::error_code renamed, removed;
  fs::rename(target, moved, renamed);
  EXPECT_FALSE(renamed) << renamed.message();
  EXPECT_FALSE(fs::exists(target));
  fs::remove(moved, removed);
  EXPECT_FALSE(removed) << removed.message();
  // The old name takes a new file at once, and the reader still has the one it opened.
  {
    ReplacementFile again(target);
    again.write("new content");
    EXPECT_NO_THROW(again.commit());
  }
  EXPECT_EQ(reader.finish().text, "old content");
}

}  // namespace
}  // namespace pemrox::platform
