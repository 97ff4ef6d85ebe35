/*
 * Checks that FdOutput hands a whole line to a file descriptor, or returns an error naming the
 * descriptor and the system error. Short lines go through a plain pipe. For the harder cases a
 * line of over 1 MiB goes into a pipe that SlowReader drains on its own thread, once non-blocking
 * and once under a stream of signals. What was read must then equal what was written.
 */
#include "logging/fd_output.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tandril::logging {
namespace {

// A pipe whose read end a background thread drains slowly, in small pieces,
// so that the writer meets a full pipe again and again.
class SlowReader {
 public:
  SlowReader() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    // Starts after the pipe exists, since the thread reads fds_ at once. Until the join in
    // finish(), data_ belongs to this thread alone.
    thread_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(fds_[0], buf, sizeof buf);
        if (n <= 0) break;
        data_.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  ~SlowReader() {
    // Covers a test that an ASSERT ends early. After finish() the thread is no longer joinable, so
    // nothing is closed twice.
    if (thread_.joinable()) finish();
  }
  int write_fd() const { return fds_[1]; }
  // Closes the write end and returns everything read.
  std::string finish() {
    // Must come before the join: the reader stops when read() returns 0, which needs the write end
    // closed.
    close(fds_[1]);
    thread_.join();
    close(fds_[0]);
    return data_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
  std::string data_;
};

std::string big_line() {
  std::string line;
  // The running numbers make a lost, repeated or swapped piece visible.
  for (int i = 0; line.size() < (1 << 20); ++i) line += "entry " + std::to_string(i) + ' ';
  line += '\n';
  return line;
}

TEST(FdOutput, WritesTheLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdOutput out(fds[1]);
  Result<std::size_t> r = out.write("hello\n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, 6u);
  Result<std::size_t> empty = out.write("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0u);
  char buf[16] = {};
  // Exactly 6 bytes also shows that the empty write added nothing.
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "hello\n");
  close(fds[0]);
  close(fds[1]);
}

TEST(FdOutput, FailureNamesTheDescriptorAndTheSystemError) {
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  FdOutput out(full);
  Result<std::size_t> r = out.write("x\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "write to fd " + std::to_string(full) + ": No space left on device");
  EXPECT_EQ(r.error().number(), ENOSPC);
  close(full);
}

TEST(FdOutput, ContinuesShortWritesOnANonBlockingDescriptor) {
  SlowReader reader;
  // A full pipe now makes write() fail with EAGAIN instead of blocking.
  ASSERT_EQ(fcntl(reader.write_fd(), F_SETFL, O_NONBLOCK), 0);
  const std::string line = big_line();
  FdOutput out(reader.write_fd());
  Result<std::size_t> r = out.write(line);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, line.size());
  EXPECT_TRUE(reader.finish() == line);
}

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

TEST(FdOutput, RetriesWritesInterruptedBySignals) {
  // A handler without SA_RESTART: a blocked write returns early (EINTR or a
  // short count) on every signal.
  struct sigaction sa {
  }, old{};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  SlowReader reader;
  const std::string line = big_line();
  FdOutput out(reader.write_fd());
  std::atomic<bool> done{false};
  pthread_t writer = pthread_self();
  std::thread signaller([&] {
    while (!done.load()) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  Result<std::size_t> r = out.write(line);
  // The signaller has to be joined before the old action returns, because the default action of
  // SIGUSR1 ends the process. The assertions wait until after the join too: leaving with the
  // thread still joinable would call std::terminate().
  done = true;
  signaller.join();
  sigaction(SIGUSR1, &old, nullptr);

  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, line.size());
  EXPECT_TRUE(reader.finish() == line);
  EXPECT_GT(g_signals.load(), 0);
}

}  // namespace
}  // namespace tandril::logging
