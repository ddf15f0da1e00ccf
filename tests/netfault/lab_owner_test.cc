// Which processes a new lab takes as still owning their labs: a sweep removes
// the labs of all others, killing every process in them, so a live owner of
// any lab-building program taken as gone loses its run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "lab.h"

namespace {

// A child process that names itself `name` and waits to be killed.
class NamedChild {
 public:
  explicit NamedChild(const std::string& name) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_NAME, name.c_str());
      for (;;) pause();
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Comm() != name + "\n" && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~NamedChild() { Reap(); }
  void Reap() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = pid_;
    pid_ = -1;
  }
  pid_t pid() const { return pid_ > 0 ? pid_ : reaped_; }
  std::string Comm() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s;
  }

 private:
  pid_t pid_ = -1;
  pid_t reaped_ = -1;
};

TEST(LabOwner, LiveProcessesOfLabProgramsOwnTheirLabs) {
  struct Case {
    const char* name;
    bool alive;
  } cases[] = {
      {"netfault_test", true},
      {"bench_netfault", true},
      {"sh", false},  // another program under a reused id
  };
  for (const Case& c : cases) {
    NamedChild child(c.name);
    ASSERT_EQ(child.Comm(), std::string(c.name) + "\n");
    EXPECT_EQ(netfault::LabOwnerAlive(child.pid()), c.alive) << c.name;
  }
  EXPECT_TRUE(netfault::LabOwnerAlive(getpid())) << "this program";
}

TEST(LabOwner, AnEndedProcessOwnsNone) {
  NamedChild child("bench_netfault");
  const pid_t pid = child.pid();
  child.Reap();
  EXPECT_FALSE(netfault::LabOwnerAlive(pid));
}

}  // namespace
