// Tests of the descriptor owner and of the full read and write: every byte
// arrives while signals interrupt both sides, failures come back as errnos,
// and a descriptor is closed once, by its last owner.
#include "kit/sys/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace kestrel::sys {
namespace {

void onSignal(int) {}

// SIGUSR1 with a handler installed without SA_RESTART, so that a blocked
// read or write returns early: -1 with EINTR, or the bytes moved so far.
// SIGPIPE is ignored meanwhile: a reader that gave up ends the writer with
// EPIPE, not the test.
class Interrupts {
 public:
  Interrupts() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, &usr1_);
    sa.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &sa, &pipe_);
  }
  ~Interrupts() {
    ::sigaction(SIGUSR1, &usr1_, nullptr);
    ::sigaction(SIGPIPE, &pipe_, nullptr);
  }

 private:
  struct sigaction usr1_ {};
  struct sigaction pipe_ {};
};

TEST(ReadWriteAll, EveryByteArrivesThroughInterruptions) {
  Interrupts interrupts;
  Result<Pipe> pipe = OpenPipe(O_CLOEXEC);
  ASSERT_TRUE(pipe) << pipe.error().Text();
  // Many times the pipe's buffer: the writer blocks often, and so does the
  // reader on an empty pipe.
  std::string sent(8 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4099);

  std::atomic<int> running{2};
  int writeErr = -1, readErr = -1;
  std::string received;
  // Each side closes its end when done, so that the other one ends too.
  std::thread writer([&] {
    writeErr = WriteAll(pipe->write.get(), sent);
    (void)pipe->write.Close();
    running.fetch_sub(1);
  });
  std::thread reader([&] {
    readErr = ReadAll(pipe->read.get(), &received);
    (void)pipe->read.Close();
    running.fetch_sub(1);
  });
  // A thread stays valid for pthread_kill until it is joined.
  while (running.load() > 0) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  writer.join();
  reader.join();
  EXPECT_EQ(writeErr, 0);
  EXPECT_EQ(readErr, 0);
  ASSERT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST(ReadWriteAll, FailuresComeBackAsTheirErrno) {
  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  EXPECT_EQ(WriteAll(full.get(), "x"), ENOSPC);

  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  std::string out = "kept";
  EXPECT_EQ(ReadAll(dir.get(), &out), EISDIR);
  EXPECT_EQ(out, "kept");
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesItsDescriptorOnceByItsLastOwner) {
  Result<Pipe> pipe = OpenPipe(O_CLOEXEC | O_NONBLOCK);
  ASSERT_TRUE(pipe);
  // The flags reach both ends.
  char byte;
  EXPECT_EQ(::read(pipe->read.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(::fcntl(pipe->write.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  const int raw = pipe->read.get();
  {
    Fd owner = std::move(pipe->read);
    EXPECT_FALSE(pipe->read.valid());
    Fd last;
    last = std::move(owner);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  EXPECT_EQ(pipe->write.Close(), 0);
  EXPECT_FALSE(pipe->write.valid());
  EXPECT_EQ(pipe->write.Close(), 0);  // nothing left to close
}

}  // namespace
}  // namespace kestrel::sys
