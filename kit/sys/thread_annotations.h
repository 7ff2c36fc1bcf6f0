// Lock annotations that clang's thread-safety analysis (-Wthread-safety)
// checks at compile time: which mutex guards a member, which locks a
// function needs held, takes or must not hold. Under other compilers they
// expand to nothing.
//
// Where the analysis cannot follow (a lock taken in one function and
// released in another), NO_THREAD_SAFETY_ANALYSIS goes on the smallest scope
// with a comment saying why.
#pragma once

#if defined(__clang__)
#define KESTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTREL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (sys::Mutex, pagequeue::RWLock).
#define CAPABILITY(name) KESTREL_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its lifetime (sys::MutexLock, ...).
#define SCOPED_CAPABILITY KESTREL_THREAD_ANNOTATION(scoped_lockable)

// A member that may be read only with `mu` held (shared or exclusive) and
// written only with it held exclusively.
#define GUARDED_BY(mu) KESTREL_THREAD_ANNOTATION(guarded_by(mu))
// Lock order: this lock is taken before the listed ones (checked where both
// are members of one object).
#define ACQUIRED_BEFORE(...) KESTREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller holds these locks (exclusively / at least shared).
#define REQUIRES(...) KESTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KESTREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes / lets go of these locks (none listed: the object itself).
#define ACQUIRE(...) KESTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KESTREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KESTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KESTREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The caller must not hold these locks (the function takes them).
#define EXCLUDES(...) KESTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function is not analysed; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS KESTREL_THREAD_ANNOTATION(no_thread_safety_analysis)
