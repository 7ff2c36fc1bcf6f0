// PeerProcess: fork/exec of kafka-peer with bounded waits and stop by PID.
#include "tools/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "kit/sys/errnotext.h"

namespace kestrel::tools {
namespace {

// Runs a child program over two pipes, exchanges lines with it and reaps it. Start forks, hands
// the pid and the parent's pipe ends to a PeerProcess, then takes two lines through readLine;
// Command writes one line and takes the next as its answer. Bytes read past a line wait in
// buffered_, so answers match commands by order alone. Stop, which the destructor also calls, ends
// the child and closes the pipes.
Error sysError(const char* what) { return Error(std::string(what) + ": " + sys::LibcErrnoText(errno)); }

}  // namespace

Result<PeerProcess> PeerProcess::Start(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
  // Close-on-exec drops the original pipe ends at execv; the dup2 copies on 0 and 1 lack the flag
  // and stay open.
  Result<sys::Pipe> toChild = sys::OpenPipe(O_CLOEXEC);
  if (!toChild) return toChild.error();
  Result<sys::Pipe> fromChild = sys::OpenPipe(O_CLOEXEC);
  if (!fromChild) return fromChild.error();
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  // These pointers refer into argvStore, which must stay unchanged until execv.
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return sysError("fork");
  if (pid == 0) {
    // The peer must not outlive a test that crashed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(toChild->read.get(), STDIN_FILENO);
    dup2(fromChild->write.get(), STDOUT_FILENO);
    execv(program.c_str(), argv.data());
    // Reached only if execv fails; _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // The child's ends are the child's alone now.
  (void)toChild->read.Close();
  (void)fromChild->write.Close();
  // From here p owns the child, so an early return stops it through the destructor.
  PeerProcess p(pid, std::move(toChild->write), std::move(fromChild->read));
  Result<std::string> first = p.readLine(timeout);
  if (!first) return Error::Wrap("kafka-peer gave no bootstrap list", first.error());
  p.bootstrap_ = *first;
  Result<std::string> ready = p.readLine(timeout);
  if (!ready || *ready != "ready") return Error("kafka-peer did not report ready");
  return p;
}

PeerProcess::PeerProcess(PeerProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      buffered_(std::move(o.buffered_)),
      bootstrap_(std::move(o.bootstrap_)) {}

PeerProcess::~PeerProcess() { Stop(); }

Result<std::string> PeerProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read can bring several lines: "a:1\nready\n" yields "a:1" now and "ready" on the next
    // call, without polling.
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout, which means wait forever, from reaching poll.
    if (left.count() <= 0) return Error("timed out waiting for kafka-peer");
    pollfd pfd{out_.get(), POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return sysError("poll");
    if (n <= 0) continue;
    char buf[1024];
    ssize_t got = read(out_.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Error("kafka-peer closed its output");
    buffered_.append(buf, static_cast<size_t>(got));
  }
}

Result<std::string> PeerProcess::Command(const std::string& line, std::chrono::milliseconds timeout) {
  std::string l = line + "\n";
  if (const int err = sys::WriteAll(in_.get(), l)) return Error("write: " + sys::LibcErrnoText(err));
  return readLine(timeout);
}

int PeerProcess::Stop(std::chrono::milliseconds grace) {
  // Makes a repeated or moved-from Stop harmless: kill with pid -1 would signal every process it
  // may.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  int result = -1;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit status of 0 gives 0; death by a signal gives -1.
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once reaped, the pid may be reused by another process.
  pid_ = -1;
  (void)in_.Close();
  (void)out_.Close();
  return result;
}

}  // namespace kestrel::tools
