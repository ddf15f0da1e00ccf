#include "utils/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Box {
  utils::Mutex mu;
  utils::CondVar changed;
  int value GUARDED_BY(mu) = 0;

  void Set(int v) EXCLUDES(mu) {
    utils::MutexLock l(mu);
    value = v;
    changed.NotifyAll();
  }
};

// Many threads adding under the lock lose no increment; the lock gives the
// mutex back at the end of its scope (the next Lock would hang otherwise).
TEST(MutexTest, ExcludesOtherHolders) {
  Box box;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        utils::MutexLock l(box.mu);
        ++box.value;
      }
    });
  }
  for (auto& t : threads) t.join();
  utils::MutexLock l(box.mu);
  EXPECT_EQ(box.value, 40000);
}

// A lock given back inside its scope and not taken again is not given back
// a second time by the destructor; one taken again is.
TEST(MutexTest, LockGivenBackInsideItsScope) {
  utils::Mutex mu;
  {
    utils::MutexLock l(mu);
    l.Unlock();
  }
  if (mu.TryLock()) {
    mu.Unlock();
  } else {
    ADD_FAILURE() << "the mutex is still held";
  }
  {
    utils::MutexLock l(mu);
    l.Unlock();
    l.Lock();
    mu.AssertHeld();
  }
  if (mu.TryLock()) {
    mu.Unlock();
  } else {
    ADD_FAILURE() << "the mutex is still held";
  }
}

TEST(MutexTest, SharedMutexLetsReadersTogetherAndWritersAlone) {
  utils::SharedMutex mu;
  {
    utils::ReaderLock a(mu);
    // A second reader does not wait for the first.
    std::thread reader([&] { utils::ReaderLock b(mu); });
    reader.join();
  }
  std::atomic<bool> writing{false};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        utils::WriterLock l(mu);
        if (writing.exchange(true)) ++overlaps;
        writing = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

// A waiter sees the value set by another thread; a timed wait whose
// predicate never holds returns false once its time is up, one that holds
// returns true without waiting.
TEST(CondVarTest, WaitsEndOnThePredicateOrTheTime) {
  Box box;
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    box.Set(7);
  });
  {
    utils::MutexLock l(box.mu);
    box.changed.Wait(box.mu, [&]() REQUIRES(box.mu) { return box.value == 7; });
    EXPECT_EQ(box.value, 7);
    box.mu.AssertHeld();  // held again after the wait
  }
  setter.join();

  struct Case {
    const char* name;
    int wanted;
    bool expected;
  };
  for (const Case& c : {Case{"never holds", 8, false}, Case{"holds already", 7, true}}) {
    SCOPED_TRACE(c.name);
    utils::MutexLock l(box.mu);
    EXPECT_EQ(box.changed.WaitFor(box.mu, 20ms, [&]() REQUIRES(box.mu) { return box.value == c.wanted; }),
              c.expected);
    EXPECT_EQ(box.changed.WaitUntil(box.mu, std::chrono::steady_clock::now() + 20ms,
                                    [&]() REQUIRES(box.mu) { return box.value == c.wanted; }),
              c.expected);
    box.mu.AssertHeld();
  }
}

// A timeout too long to add to the clock does not wrap into the past (the
// wait would then end at once); negative and zero ones end at once.
TEST(CondVarTest, ExtremeTimeouts) {
  Box box;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    box.Set(1);
  });
  {
    utils::MutexLock l(box.mu);
    EXPECT_TRUE(box.changed.WaitFor(box.mu, std::chrono::milliseconds::max(),
                                    [&]() REQUIRES(box.mu) { return box.value == 1; }));
    EXPECT_TRUE(box.changed.WaitFor(box.mu, std::chrono::nanoseconds::max(),
                                    [&]() REQUIRES(box.mu) { return box.value == 1; }));
    EXPECT_EQ(box.changed.WaitFor(box.mu, -1s), std::cv_status::timeout);
    EXPECT_EQ(box.changed.WaitFor(box.mu, 0s), std::cv_status::timeout);
  }
  setter.join();
}

TEST(StopCondVarTest, WaitEndsOnStopRequest) {
  utils::Mutex mu;
  utils::StopCondVar cv;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  {
    utils::MutexLock l(mu);
    EXPECT_FALSE(cv.Wait(mu, stop.get_token(), [] { return false; }));
    EXPECT_FALSE(cv.WaitFor(mu, stop.get_token(), 1h, [] { return false; }));
    mu.AssertHeld();
  }
  stopper.join();
  utils::MutexLock l(mu);
  std::stop_source fresh;
  EXPECT_FALSE(cv.WaitFor(mu, fresh.get_token(), 5ms, [] { return false; }));
  EXPECT_TRUE(cv.WaitFor(mu, fresh.get_token(), 5ms, [] { return true; }));
}

TEST(ThreadRoleTest, FirstThreadTakesTheRoleAndUnbindFreesIt) {
  utils::ThreadRole role("test loop");
  role.Check();  // takes it
  role.Check();
  role.Unbind();
  std::thread other([&] {
    role.Check();  // free again: this thread takes it
  });
  other.join();
  role.Bind();
  role.Check();
}

#if PC_CHECK_THREADS
TEST(ThreadCheckDeathTest, WrongThreadOrLockNotHeldEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        utils::ThreadRole role("test loop");
        role.Check();
        std::thread other([&] { role.Check(); });
        other.join();
      },
      "thread check failed: called on a thread not in its role: test loop");
  EXPECT_DEATH(
      {
        utils::Mutex mu;
        mu.AssertHeld();
      },
      "thread check failed: mutex not held");
  EXPECT_DEATH(
      {
        utils::Mutex mu;
        utils::MutexLock l(mu);
        std::thread other([&] { mu.AssertHeld(); });
        other.join();
      },
      "thread check failed: mutex not held");
}
#endif

}  // namespace
