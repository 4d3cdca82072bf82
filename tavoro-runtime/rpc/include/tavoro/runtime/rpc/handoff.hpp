// Marks for objects handed to gRPC and received back in its callbacks.
//
// grpc++ orders the start of an operation before its callback, and one callback of a reactor
// before the next, through synchronization inside the gRPC library. A ThreadSanitizer build sees
// none of it when that library is not instrumented (the system's is not), and reports every such
// handoff as a race. These marks state the ordering at our side of each handoff; outside such a
// build they cost nothing.
#pragma once

namespace tavoro::runtime::rpc {

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);

// Called just before an operation on `object` is handed to gRPC (a start, a hold removed).
inline void before_handoff(void* object) {
  __tsan_release(object);
}
// Called first in each gRPC callback on `object`.
inline void after_handoff(void* object) {
  __tsan_acquire(object);
}
#else
inline void before_handoff(void*) {}
inline void after_handoff(void*) {}
#endif

}  // namespace tavoro::runtime::rpc
