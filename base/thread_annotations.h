// Lock contracts the compiler checks: clang's thread-safety attributes behind VYX_ macros.
// `clang -Wthread-safety` proves that every VYX_GUARDED_BY member is touched only with its mutex
// held and that every VYX_REQUIRES function is called with it; on other compilers the macros vanish.
//
//   base::Mutex mu_;
//   int count_ VYX_GUARDED_BY(mu_) = 0;
//   void BumpLocked() VYX_REQUIRES(mu_);   // the caller holds mu_
//   void Bump() VYX_EXCLUDES(mu_);         // takes mu_ itself; the caller must not hold it
#pragma once

#if defined(__clang__)
#define VYX_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define VYX_THREAD_ANNOTATION_(x)
#endif

// On a type: it is a lock (a "capability") that functions acquire and release.
#define VYX_CAPABILITY(name) VYX_THREAD_ANNOTATION_(capability(name))
// On a type: an RAII object that holds a capability for its lifetime.
#define VYX_SCOPED_CAPABILITY VYX_THREAD_ANNOTATION_(scoped_lockable)

// On a data member: read and written only with the mutex held (shared suffices for reads).
#define VYX_GUARDED_BY(x) VYX_THREAD_ANNOTATION_(guarded_by(x))
// On a pointer member: the pointee is read and written only with the mutex held.
#define VYX_PT_GUARDED_BY(x) VYX_THREAD_ANNOTATION_(pt_guarded_by(x))

// On a mutex member: the lock order between mutexes.
#define VYX_ACQUIRED_BEFORE(...) VYX_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define VYX_ACQUIRED_AFTER(...) VYX_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))

// On a function: the caller holds the mutex (exclusively, or at least shared).
#define VYX_REQUIRES(...) VYX_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define VYX_REQUIRES_SHARED(...) VYX_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the mutex (the function takes it).
#define VYX_EXCLUDES(...) VYX_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// On a function: it acquires / releases the mutex (no argument: `this`, for lock types).
#define VYX_ACQUIRE(...) VYX_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define VYX_ACQUIRE_SHARED(...) VYX_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define VYX_RELEASE(...) VYX_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define VYX_RELEASE_SHARED(...) VYX_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define VYX_RELEASE_GENERIC(...) VYX_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define VYX_TRY_ACQUIRE(...) VYX_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define VYX_TRY_ACQUIRE_SHARED(...) VYX_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))

// On a function: it checks at run time that the mutex is held, and the analysis assumes so after it.
#define VYX_ASSERT_CAPABILITY(x) VYX_THREAD_ANNOTATION_(assert_capability(x))
#define VYX_ASSERT_SHARED_CAPABILITY(x) VYX_THREAD_ANNOTATION_(assert_shared_capability(x))
// On a function: it returns a reference to the mutex (an accessor the analysis sees through).
#define VYX_RETURN_CAPABILITY(x) VYX_THREAD_ANNOTATION_(lock_returned(x))

// On a function: the analysis skips its body. For the few places the analysis cannot follow
// (a lock handed across a callback); say why beside it.
#define VYX_NO_THREAD_SAFETY_ANALYSIS VYX_THREAD_ANNOTATION_(no_thread_safety_analysis)
