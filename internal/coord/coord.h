// Coordination objects shared by the entry point and the long-running tasks:
// one-shot signals (`stop`, `sizeLimitReached`) and the monitor's hand-over
// (`monitorDone`). The slots of sends in flight are a SlotPool
// (slotpool.h).
#pragma once

#include <atomic>
#include <chrono>

#include "kit/sys/fd.h"
#include "kit/sys/mutex.h"

namespace kestrel::coord {

// Raised at most once, never reset. Waiters can block on it directly or
// poll its descriptor together with other descriptors.
class OneShot {
 public:
  OneShot();
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Safe from any thread; later calls do nothing.
  void Raise();
  bool Raised() const { return raised_.load(std::memory_order_acquire); }
  // True when raised before the deadline.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  void Wait() const;
  // Readable once raised (an eventfd); owned by this object.
  int Fd() const { return event_.get(); }

 private:
  std::atomic<bool> raised_{false};
  sys::Fd event_;
};

// A hand-over without a buffer: Send blocks until a receiver takes it.
class Rendezvous {
 public:
  void Send();
  // True when a sender handed over before the deadline.
  bool ReceiveUntil(std::chrono::steady_clock::time_point deadline);

 private:
  sys::Mutex mu_;
  sys::CondVar cv_;
  // Once: waiting for a sender, then offered, then taken by a receiver.
  enum class Stage { kWaiting, kOffered, kTaken };
  Stage stage_ GUARDED_BY(mu_) = Stage::kWaiting;
};

}  // namespace kestrel::coord
