// Outputs of the logger (see output.h), and the SIGHUP reopen task.
//
// The signal handler only writes one byte to a pipe; the reopen task, a
// thread that lives as long as the process, reads the pipe and reopens every
// registered file output. That keeps all non-async-signal-safe work (locks,
// open, messages) out of the handler, and works whichever thread the signal
// is delivered to.

#include "kit/logger/output.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "kit/sys/errnotext.h"
#include "kit/sys/stderrline.h"

namespace kestrel::logger {

namespace {

Error writeAll(int fd, std::string_view line, const std::string& name) {
  const int err = sys::WriteAll(fd, line);
  return err == 0 ? Error() : sys::PathError("write", name, err);
}

Result<sys::Fd> openForAppend(const std::string& path) {
  sys::Fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!file.valid()) return sys::PathError("open", path, errno);
  return file;
}

// The registered actions and the pipe from the signal handler.
struct HangupWatch {
  sys::Mutex mu;
  std::vector<std::function<bool()>> actions GUARDED_BY(mu);
  sys::Pipe pipe;  // for the life of the process, like the reopen task
};

// Storage for an object that is never destroyed: the reopen task may still
// run while static destructors do.
template <typename T>
class NoDestructor {
 public:
  NoDestructor() { ::new (static_cast<void*>(storage_)) T(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

HangupWatch& watch() {
  static NoDestructor<HangupWatch> w;
  return *w.get();
}

int gHangupPipe = -1;  // write end, read by the signal handler only

void onHangup(int) {
  int saved = errno;
  char b = 'h';
  ssize_t ignored = ::write(gHangupPipe, &b, 1);  // a full pipe already holds a wake-up
  (void)ignored;
  errno = saved;
}

void reopenTask() {
  ::pthread_setname_np(::pthread_self(), "log-reopen");
  HangupWatch& w = watch();
  char buf[64];
  for (;;) {
    ssize_t n = ::read(w.pipe.read.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Run outside the lock: an action may log, and logging may register.
    std::vector<std::function<bool()>> actions;
    {
      sys::MutexLock lock(w.mu);
      actions = w.actions;
    }
    std::vector<size_t> done;
    for (size_t i = 0; i < actions.size(); ++i) {
      if (!actions[i]()) done.push_back(i);
    }
    if (done.empty()) continue;
    sys::MutexLock lock(w.mu);
    // Registrations only append, so the indexes still name the same actions.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      w.actions.erase(w.actions.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
}

}  // namespace

std::string QuoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = s[i];
    if (b >= 0x80) {
      // Keep well-formed multi-byte sequences; escape stray bytes.
      size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
      bool ok = len > 0 && i + len <= text.size();
      for (size_t k = 1; ok && k < len; k++) ok = (s[i + k] & 0xC0) == 0x80;
      if (ok) {
        out.append(text.substr(i, len));
        i += len;
        continue;
      }
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      i++;
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
    i++;
  }
  out += '"';
  return out;
}

Error FdOutput::Write(std::string_view line) {
  sys::MutexLock lock(mu_);
  return writeAll(fd_, line, name_);
}

std::shared_ptr<FdOutput> FdOutput::Stdout() {
  static const auto out = std::make_shared<FdOutput>(STDOUT_FILENO, "/dev/stdout");
  return out;
}

Result<std::shared_ptr<FileOutput>> FileOutput::Open(const std::string& path) {
  Result<sys::Fd> file = openForAppend(path);
  if (!file) return file.error();
  return std::make_shared<FileOutput>(path, std::move(*file));
}

Error FileOutput::Write(std::string_view line) {
  sys::MutexLock lock(mu_);
  if (!file_.valid()) return Error("write " + path_ + ": file already closed");
  return writeAll(file_.get(), line, path_);
}

void FileOutput::Reopen() {
  sys::StderrLine("Reopening " + QuoteText(path_), ": ");
  sys::MutexLock lock(mu_);
  (void)file_.Close();  // what it held is written: a failure to close loses nothing
  Result<sys::Fd> file = openForAppend(path_);
  if (!file) {
    sys::StderrLine("Error reopening: " + file.error().Text(), ": ");
    return;
  }
  file_ = std::move(*file);
}

void OnHangup(std::function<bool()> action) {
  static std::once_flag started;
  std::call_once(started, [] {
    HangupWatch& w = watch();
    Result<sys::Pipe> pipe = sys::OpenPipe(O_CLOEXEC);
    if (!pipe) {
      sys::StderrLine("cannot watch for SIGHUP: " + pipe.error().Text(), ": ");
      return;
    }
    w.pipe = std::move(*pipe);
    ::fcntl(w.pipe.write.get(), F_SETFL, O_NONBLOCK);
    gHangupPipe = w.pipe.write.get();
    // The task sleeps in read() for the life of the process, so it is born
    // with the process's own signals blocked: the kernel hands them to a
    // thread that acts on them. Under the thread sanitizer a handler runs
    // only when its thread is in a call the sanitizer knows to block (poll, a
    // condition wait), and read() is not one: a SIGTERM parked on this
    // thread would wait for the next SIGHUP, and the stop with it.
    sigset_t async, before;
    sigemptyset(&async);
    for (int signo : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&async, signo);
    (void)pthread_sigmask(SIG_BLOCK, &async, &before);
    std::thread(reopenTask).detach();
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    struct sigaction sa {};
    sa.sa_handler = onHangup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &sa, nullptr);
  });
  HangupWatch& w = watch();
  sys::MutexLock lock(w.mu);
  w.actions.push_back(std::move(action));
}

void FileOutput::ReopenOnHangup(const std::shared_ptr<FileOutput>& output) {
  OnHangup([weak = std::weak_ptr<FileOutput>(output)] {
    auto live = weak.lock();
    if (!live) return false;
    live->Reopen();
    return true;
  });
}

}  // namespace kestrel::logger
