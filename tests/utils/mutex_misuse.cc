// Misuses of the annotated locks that the clang build must reject. Each line
// marked "rejected" must draw a thread-safety error; the build checks that
// every one does (tests/utils/check_rejected.cmake), so an annotation lost
// from utils/mutex.h shows as a failed build instead of silence.

#include "utils/mutex.h"

namespace {

struct Counter {
  utils::Mutex mu;
  utils::SharedMutex smu;
  utils::CondVar cv;
  int n GUARDED_BY(mu) = 0;
  int s GUARDED_BY(smu) = 0;

  void Bump() REQUIRES(mu) { ++n; }
  void Take() EXCLUDES(mu) { utils::MutexLock l(mu); }

  int ReadsWithoutLock() { return n; }  // rejected
  void WritesAfterGivingBack() {
    utils::MutexLock l(mu);
    l.Unlock();
    n = 1;  // rejected
  }
  void CallsWithoutLock() { Bump(); }  // rejected
  void CallsWithLockHeld() {
    utils::MutexLock l(mu);
    Take();  // rejected
  }
  void WaitsWithoutLock() { cv.Wait(mu); }  // rejected
  void LocksTwice() {
    utils::MutexLock l(mu);
    utils::MutexLock again(mu);  // rejected
  }
  void WritesUnderReaderLock() {
    utils::ReaderLock l(smu);
    s = 1;  // rejected
  }
  void KeepsTheLock() {
    mu.Lock();
  }  // rejected
  void PredicateWithoutRequires() {
    utils::MutexLock l(mu);
    cv.Wait(mu, [&] { return n > 0; });  // rejected
  }
};

}  // namespace
