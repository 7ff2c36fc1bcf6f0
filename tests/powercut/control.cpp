// The control socket's thread and its commands.
#include "tests/powercut/control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "kit/sys/errnotext.h"

namespace kestrel::powercut {

namespace {

// Serves a Unix stream socket from one thread, one client at a time: accept a connection, read a
// line, run it against the tree, write back one line, close. Start acquires the socket and the
// eventfd before it builds the object, so the thread begins with both in place. The destructor
// writes to the eventfd to end the loop, then joins the thread. The tree is held by reference and
// must outlive this object.
constexpr int kClientTimeoutMs = 2000;
constexpr size_t kMaxLine = 256;

// One line from the client, without its newline; empty on a timeout or error.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (line.size() < kMaxLine) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    // The wait starts afresh for each byte, so the limit is on a client's silence and not on the
    // time a whole line takes.
    if (::poll(&p, 1, kClientTimeoutMs) <= 0) return {};
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

}  // namespace

Result<std::unique_ptr<Control>> Control::Start(const std::string& path, Tree& tree) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The terminating null must fit as well, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof addr.sun_path) return Error("control socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  (void)::unlink(path.c_str());
  sys::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return Error("socket: " + sys::ErrnoText(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    return sys::PathError("listen", path, errno);
  }
  sys::Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return Error("eventfd: " + sys::ErrnoText(errno));
  return std::make_unique<Control>(Token{}, path, std::move(listener), std::move(wake), tree);
}

Control::Control(Token, std::string path, sys::Fd listener, sys::Fd wake, Tree& tree)
    : path_(std::move(path)), listener_(std::move(listener)), wake_(std::move(wake)), tree_(tree) {
  // Started in the body, once the members that serve uses have been initialised.
  thread_ = std::thread([this] { serve(); });
}

Control::~Control() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  (void)::unlink(path_.c_str());
}

void Control::serve() {
  for (;;) {
    struct pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over a waiting client. The eventfd is not read here
    // and stays readable.
    if (p[1].revents != 0) return;
    sys::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    const std::string reply = answer(readLine(client.get())) + "\n";
    (void)sys::WriteAll(client.get(), reply);
  }
}

std::string Control::answer(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  int err = 0;
  if (command == "cut") {
    double keep = 0;
    uint64_t seed = 0;
    if (in >> keep) {
      // A KEEP without a SEED is refused, as is 1.5; a bare "cut" leaves keep at 0.
      if (!(in >> seed) || keep < 0 || keep > 1) return "error usage: cut [KEEP SEED]";
    }
    err = tree_.Cut(keep, seed);
  } else if (command == "commit") {
    err = tree_.Commit();
  } else if (command == "stats") {
    const Counters c = tree_.Count();
    std::ostringstream out;
    out << "ok writes=" << c.writes << " bytes=" << c.writtenBytes << " syncs=" << c.syncs << " commits=" << c.commits
        << " cut=" << (c.cut ? 1 : 0);
    return out.str();
  } else if (command == "synced") {
    std::string dir;
    if (!(in >> dir)) return "error usage: synced DIR";
    const auto [last, before] = tree_.LastSyncs(dir);
    std::ostringstream out;
    // Seventeen significant digits carry a double exactly; the default six would turn 12345.678
    // into 12345.7.
    out.precision(17);
    out << "ok " << last << " " << before;
    return out.str();
  } else {
    return "error unknown command: " + line;
  }
  return err == 0 ? "ok" : "error " + sys::ErrnoText(err);
}

}  // namespace kestrel::powercut
