#include "util/fd_io.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace tandril {
namespace {

// A pipe of one page, the smallest a pipe can be, so that large writes are
// cut short; both ends are closed at the end of the test.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
    EXPECT_GT(::fcntl(w, F_SETPIPE_SZ, 4096), 0);
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  // Everything until end of file.
  std::string read_all() {
    std::string got;
    char buf[1500];  // smaller than the pipe, so the writer gets partial room
    for (;;) {
      const ssize_t n = ::read(r, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
};

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

// A non-blocking descriptor that fills up: partial writes and EAGAIN, waited
// out until the reader has made room.
TEST(WriteAll, NonBlockingPipeGetsEveryByteInOrder) {
  Pipe p;
  ASSERT_EQ(::fcntl(p.w, F_SETFL, ::fcntl(p.w, F_GETFL) | O_NONBLOCK), 0);
  const std::string data = pattern(1 << 20);
  std::string got;
  std::thread reader([&] { got = p.read_all(); });
  const Result<void> r = write_all(p.w, data);
  p.close_write();
  reader.join();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
}

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// The number of the system call thread `tid` of this process is blocked in,
// or -1 when it is running.
long blocked_syscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  in >> first;
  if (first.empty() || first == "running") return -1;
  return std::stol(first);
}

// A write blocked on a full pipe and interrupted by a signal (installed
// without SA_RESTART, so the write fails with EINTR) is retried.
TEST(WriteAll, WriteInterruptedBySignalIsRetried) {
  struct sigaction sa {};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  Pipe p;
  // Fill the pipe, so that the writer's first write blocks before it takes a
  // single byte.
  ASSERT_EQ(::fcntl(p.w, F_SETFL, ::fcntl(p.w, F_GETFL) | O_NONBLOCK), 0);
  std::string filler;
  for (;;) {
    const ssize_t n = ::write(p.w, "f", 1);
    if (n < 0) break;
    filler += 'f';
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(p.w, F_SETFL, ::fcntl(p.w, F_GETFL) & ~O_NONBLOCK), 0);

  const std::string data = pattern(100000);
  std::atomic<pid_t> writer_tid{0};
  Result<void> r = Error("not run");
  g_signals = 0;
  std::thread writer([&] {
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    r = write_all(p.w, data);
  });
  // Wait until the writer sits in write() on the full pipe, then interrupt it.
  while (writer_tid == 0 || blocked_syscall(writer_tid) != SYS_write) std::this_thread::yield();
  ASSERT_EQ(::pthread_kill(writer.native_handle(), SIGUSR1), 0);
  while (g_signals == 0) std::this_thread::yield();

  std::string got;
  std::thread closer([&] {
    writer.join();
    p.close_write();
  });
  got = p.read_all();
  closer.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(got == filler + data) << "got " << got.size() << " bytes";
}

TEST(WriteAll, FailuresCarryTheErrno) {
  // Writing to a pipe nobody reads: EPIPE (SIGPIPE ignored for the test).
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
  Pipe p;
  p.close_read();
  const Result<void> broken = write_all(p.w, "text");
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().number(), EPIPE);
  EXPECT_EQ(broken.error().text(), std::strerror(EPIPE));

  const Result<void> closed = write_all(-1, "text");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().number(), EBADF);

  // Nothing to write: no write call, so no failure even on a bad descriptor.
  EXPECT_TRUE(write_all(-1, "").ok());
}

}  // namespace
}  // namespace tandril
