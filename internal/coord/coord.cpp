// One-shot signals over eventfd, and the rendezvous.
#include "internal/coord/coord.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "kit/sys/errnotext.h"
#include "kit/sys/fatal.h"

namespace kestrel::coord {

// Every OneShot is made while the service starts: a process that cannot get
// one descriptor then cannot run, and stops.
OneShot::OneShot() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!event_.valid()) sys::ExitFatal("eventfd failed: " + sys::ErrnoText(errno));
}

void OneShot::Raise() {
  bool expected = false;
  if (raised_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    uint64_t one = 1;
    (void)!::write(event_.get(), &one, sizeof one);
  }
}

bool OneShot::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    if (Raised()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Raised();
    pollfd p{event_.get(), POLLIN, 0};
    // The eventfd stays readable once raised: nobody reads it.
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
  }
}

void OneShot::Wait() const {
  while (!Raised()) {
    pollfd p{event_.get(), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

void Rendezvous::Send() {
  sys::MutexLock lock(mu_);
  if (stage_ == Stage::kWaiting) stage_ = Stage::kOffered;
  cv_.NotifyAll();
  while (stage_ != Stage::kTaken) cv_.Wait(mu_);
}

bool Rendezvous::ReceiveUntil(std::chrono::steady_clock::time_point deadline) {
  sys::MutexLock lock(mu_);
  while (stage_ == Stage::kWaiting && cv_.WaitUntil(mu_, deadline)) {}
  if (stage_ == Stage::kWaiting) return false;
  stage_ = Stage::kTaken;
  cv_.NotifyAll();
  return true;
}

}  // namespace kestrel::coord
