#pragma once

// The mutexes, locks and condition variables of the service, annotated for
// clang's thread-safety analysis (utils/thread_annotations.h), and a check of
// the thread a piece of code is meant to run on.
//
//   utils::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   utils::CondVar changed_;
//
//   void Add() EXCLUDES(mu_) {
//     utils::MutexLock l(mu_);
//     ++count_;
//     changed_.NotifyAll();
//   }
//   void WaitForSome() EXCLUDES(mu_) {
//     utils::MutexLock l(mu_);
//     changed_.Wait(mu_, [&]() REQUIRES(mu_) { return count_ > 0; });
//   }
//
// A wait's predicate is a function of its own for the analysis: it names the
// mutex it needs (REQUIRES) and the wait calls it with the mutex held.
//
// With PC_CHECK_THREADS (on in builds without NDEBUG and in the sanitizer
// builds) a Mutex records the thread holding it, so that AssertHeld checks
// it, and a ThreadRole checks the thread it belongs to; elsewhere both cost
// nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "utils/thread_annotations.h"

#if !defined(PC_CHECK_THREADS) && !defined(NDEBUG)
#define PC_CHECK_THREADS 1
#endif

namespace utils {

// Ends the process: a thread broke a rule of the code it runs (a lock not
// held, code of one thread's role run on another).
[[noreturn]] inline void ThreadCheckFailed(const char* what, const char* role) noexcept {
  std::fprintf(stderr, "thread check failed: %s%s%s\n", what, role != nullptr ? ": " : "",
               role != nullptr ? role : "");
  std::fflush(stderr);
  std::abort();
}

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    mu_.lock();
    NoteOwner();
  }
  bool TryLock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    NoteOwner();
    return true;
  }
  void Unlock() RELEASE() {
    ClearOwner();
    mu_.unlock();
  }
  // Tells the analysis that the caller holds the mutex, where it cannot see
  // it (a callback run under the lock); checked with PC_CHECK_THREADS.
  void AssertHeld() const ASSERT_CAPABILITY(this) {
#if PC_CHECK_THREADS
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      ThreadCheckFailed("mutex not held by the calling thread", nullptr);
    }
#endif
  }

 private:
  friend class CondVar;
  friend class StopCondVar;

  void NoteOwner() {
#if PC_CHECK_THREADS
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  void ClearOwner() {
#if PC_CHECK_THREADS
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
  }

  std::mutex mu_;
#if PC_CHECK_THREADS
  std::atomic<std::thread::id> owner_{};
#endif
};

// Many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. Unlock and Lock give it back and take it
// again inside the scope; the destructor gives it back only if held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared (ReaderLock) or exclusively (WriterLock) for
// its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for a Mutex the caller holds. Every wait gives the
// mutex back while it blocks and holds it again when it returns; a wait with
// a predicate returns once the predicate holds (or, timed, once the time is
// up: it then returns the predicate's last value), ignoring spurious wakes.
// The analysis does not follow the mutex into the standard condition
// variable, hence NO_THREAD_SAFETY_ANALYSIS on the bodies; callers are
// checked against REQUIRES.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(Mutex& mu) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    mu.ClearOwner();
    cv_.wait(l);
    mu.NoteOwner();
    l.release();
  }
  template <class Predicate>
  void Wait(Mutex& mu, Predicate ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) Wait(mu);
  }

  template <class Clock, class Duration>
  std::cv_status WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    mu.ClearOwner();
    const std::cv_status s = cv_.wait_until(l, deadline);
    mu.NoteOwner();
    l.release();
    return s;
  }
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      if (WaitUntil(mu, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
  }

  // Timed by the steady clock, whatever the wall clock does meanwhile.
  template <class Rep, class Period>
  std::cv_status WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return WaitUntil(mu, std::chrono::steady_clock::now() + Steady(timeout));
  }
  template <class Rep, class Period, class Predicate>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Predicate ready)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return WaitUntil(mu, std::chrono::steady_clock::now() + Steady(timeout), std::move(ready));
  }

 private:
  // The timeout in the steady clock's unit, rounded up so that a wait never
  // ends before its time; one too long to add saturates.
  template <class Rep, class Period>
  static std::chrono::steady_clock::duration Steady(const std::chrono::duration<Rep, Period>& d) {
    using D = std::chrono::steady_clock::duration;
    if (d <= d.zero()) return D::zero();
    if (std::chrono::duration<double, std::nano>(d).count() >= 1e17) return std::chrono::hours(24 * 365);
    return std::chrono::ceil<D>(d);
  }

  std::condition_variable cv_;
};

// A condition variable whose waits also end when a stop is requested on the
// token passed (std::jthread's, for instance). Otherwise as CondVar.
class StopCondVar {
 public:
  StopCondVar() = default;
  StopCondVar(const StopCondVar&) = delete;
  StopCondVar& operator=(const StopCondVar&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  // Without a token: until the predicate holds.
  template <class Predicate>
  void Wait(Mutex& mu, Predicate ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    mu.ClearOwner();
    cv_.wait(l, [&]() NO_THREAD_SAFETY_ANALYSIS {
      mu.NoteOwner();
      const bool v = ready();
      mu.ClearOwner();
      return v;
    });
    mu.NoteOwner();
    l.release();
  }
  // The predicate's last value: false when the stop ended the wait first.
  template <class Predicate>
  bool Wait(Mutex& mu, std::stop_token stop, Predicate ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    mu.ClearOwner();
    const bool r = cv_.wait(l, std::move(stop), [&]() NO_THREAD_SAFETY_ANALYSIS {
      mu.NoteOwner();
      const bool v = ready();
      mu.ClearOwner();
      return v;
    });
    mu.NoteOwner();
    l.release();
    return r;
  }
  // As Wait, and false once the time is up (unless the predicate holds).
  template <class Rep, class Period, class Predicate>
  bool WaitFor(Mutex& mu, std::stop_token stop, const std::chrono::duration<Rep, Period>& timeout,
               Predicate ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    mu.ClearOwner();
    const bool r = cv_.wait_for(l, std::move(stop), timeout, [&]() NO_THREAD_SAFETY_ANALYSIS {
      mu.NoteOwner();
      const bool v = ready();
      mu.ClearOwner();
      return v;
    });
    mu.NoteOwner();
    l.release();
    return r;
  }

 private:
  std::condition_variable_any cv_;
};

// The one thread that may run some code (a member's loop thread, a lane's
// worker), where a comment alone used to say so. The first thread to Check
// (or Bind) takes the role; with PC_CHECK_THREADS a Check on any other
// thread ends the process with the role's name. Unbind frees the role for
// the next thread (a loop started again on a new thread). Without
// PC_CHECK_THREADS it holds nothing.
class ThreadRole {
 public:
#if PC_CHECK_THREADS
  explicit constexpr ThreadRole(const char* name) noexcept : name_(name) {}
#else
  explicit constexpr ThreadRole(const char*) noexcept {}
#endif
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;

  void Bind() noexcept {
#if PC_CHECK_THREADS
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }
  void Unbind() noexcept {
#if PC_CHECK_THREADS
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
  }
  void Check() const noexcept {
#if PC_CHECK_THREADS
    const std::thread::id me = std::this_thread::get_id();
    std::thread::id owner = owner_.load(std::memory_order_relaxed);
    if (owner == me) return;
    if (owner == std::thread::id() &&
        owner_.compare_exchange_strong(owner, me, std::memory_order_relaxed)) {
      return;
    }
    if (owner != me) ThreadCheckFailed("called on a thread not in its role", name_);
#endif
  }

 private:
#if PC_CHECK_THREADS
  const char* name_;
  mutable std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace utils
