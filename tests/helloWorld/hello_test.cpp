#include "helloWorld/hello.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

TEST(GreetingTest, MoodTable) {
  struct Case {
    std::intptr_t mood;
    const char* want;
  };
  for (const Case& c :
       {Case{0, "Hello cruel world!"}, Case{1, "Hello crude world!"}, Case{2, "Hello cool world!"},
        Case{3, "Aye mate!"}, Case{4, "Aye mate!"}, Case{-1, "Aye mate!"},
        Case{INTPTR_MIN, "Aye mate!"}, Case{INTPTR_MAX, "Aye mate!"}}) {
    EXPECT_EQ(helloWorld::Greeting(c.mood), c.want) << "mood " << c.mood;
  }
}

// Runs the main binary through the shell and returns what it printed.
std::string run(const std::string& shell_suffix, int* status) {
  std::string cmd = std::string("'") + MAIN_BINARY + "'" + shell_suffix;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

constexpr const char* kWant =
    "Hello cruel world!\nHello crude world!\nHello cool world!\nAye mate!\nAye mate!\n";

TEST(MainTest, PrintsFiveLinesWhateverTheArgumentsAndInput) {
  for (const char* suffix :
       {"", " a b --help", " </dev/null", " x < /etc/hostname", " FOO=1 NO_COLOR=1"}) {
    int status = -1;
    std::string out = run(std::string(suffix), &status);
    EXPECT_EQ(out, kWant) << suffix;
    EXPECT_EQ(out.size(), 76u);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << suffix;
  }
}

// Runs main with standard output set up by `prepare` in the child; returns
// the wait status.
template <class F>
int run_with_stdout(F prepare) {
  pid_t pid = ::fork();
  if (pid == 0) {
    prepare();
    ::execl(MAIN_BINARY, MAIN_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(MainTest, WriteErrorsAreIgnored) {
  // Standard output closed.
  int status = run_with_stdout([] { ::close(STDOUT_FILENO); });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A pipe whose reader is gone: writes fail with EPIPE, no signal ends it.
  status = run_with_stdout([] {
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(126);
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A full device.
  status = run_with_stdout([] {
    int fd = ::open("/dev/full", O_WRONLY);
    if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
