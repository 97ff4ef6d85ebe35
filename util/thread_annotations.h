// Clang's thread-safety annotations, as macros that other compilers read as
// nothing. With clang and -Wthread-safety the compiler checks that a member
// marked TANDRIL_GUARDED_BY(mu) is touched only with `mu` held and that a
// function marked TANDRIL_REQUIRES(mu) is called only with it held.
// TANDRIL_ACQUIRED_AFTER / TANDRIL_ACQUIRED_BEFORE record the lock order
// beside the declarations (clang checks them only with
// -Wthread-safety-beta).
//
// The annotations need a mutex type that clang knows as a capability:
// util/mutex.h. libstdc++'s std::mutex carries none.
#pragma once

#if defined(__clang__)
#define TANDRIL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TANDRIL_THREAD_ANNOTATION(x)
#endif

#define TANDRIL_CAPABILITY(name) TANDRIL_THREAD_ANNOTATION(capability(name))
#define TANDRIL_SCOPED_CAPABILITY TANDRIL_THREAD_ANNOTATION(scoped_lockable)
#define TANDRIL_GUARDED_BY(mu) TANDRIL_THREAD_ANNOTATION(guarded_by(mu))
#define TANDRIL_PT_GUARDED_BY(mu) TANDRIL_THREAD_ANNOTATION(pt_guarded_by(mu))
#define TANDRIL_ACQUIRED_BEFORE(...) TANDRIL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TANDRIL_ACQUIRED_AFTER(...) TANDRIL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TANDRIL_REQUIRES(...) TANDRIL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TANDRIL_EXCLUDES(...) TANDRIL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TANDRIL_ACQUIRE(...) TANDRIL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TANDRIL_RELEASE(...) TANDRIL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TANDRIL_TRY_ACQUIRE(...) TANDRIL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TANDRIL_RETURN_CAPABILITY(x) TANDRIL_THREAD_ANNOTATION(lock_returned(x))
#define TANDRIL_NO_THREAD_SAFETY_ANALYSIS TANDRIL_THREAD_ANNOTATION(no_thread_safety_analysis)
