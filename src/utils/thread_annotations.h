#pragma once

// Attributes for clang's thread-safety analysis (-Wthread-safety). They name
// which mutex guards a field and which mutex a function needs, takes or gives
// back, so that the compiler reports an access without the lock, a lock taken
// twice or one not given back. Other compilers ignore them.
//
//   GUARDED_BY(mu)        the field is read and written only with mu held
//   PT_GUARDED_BY(mu)     the same for what the pointer field points at
//   REQUIRES(mu)          the caller holds mu (exclusively)
//   REQUIRES_SHARED(mu)   the caller holds mu, at least shared
//   EXCLUDES(mu)          the caller does not hold mu (the function takes it)
//   ACQUIRE / RELEASE     the function takes / gives back the capability
//   TRY_ACQUIRE(ok, mu)   takes it when the function returns ok
//   ASSERT_CAPABILITY(mu) the function checks that mu is held
//   RETURN_CAPABILITY(mu) the function returns (a reference to) mu
//   NO_THREAD_SAFETY_ANALYSIS  the function is not checked: keep it to the
//                         few places where the analysis cannot follow (a
//                         lock handed on to a standard condition variable)

#if defined(__clang__)
#define PC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PC_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PC_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PC_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PC_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PC_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) PC_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PC_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) PC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PC_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) PC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PC_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PC_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PC_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PC_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) PC_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) PC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PC_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) PC_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) PC_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PC_THREAD_ANNOTATION(no_thread_safety_analysis)
