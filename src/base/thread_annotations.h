// Clang's thread-safety attributes, checked by -Wthread-safety; they expand to nothing on other
// compilers. A member that a mutex guards says so (GUARDED_BY), a function that must run with a
// mutex held says so (REQUIRES), and the lock types say what they take and give back.
#pragma once

#if defined(__clang__)
#define RODIZUDIZI_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define RODIZUDIZI_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) RODIZUDIZI_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY RODIZUDIZI_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) RODIZUDIZI_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) RODIZUDIZI_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) RODIZUDIZI_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) RODIZUDIZI_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) RODIZUDIZI_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) RODIZUDIZI_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RODIZUDIZI_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RODIZUDIZI_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) RODIZUDIZI_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) RODIZUDIZI_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) RODIZUDIZI_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS RODIZUDIZI_THREAD_ATTRIBUTE(no_thread_safety_analysis)
