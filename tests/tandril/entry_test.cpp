// Runs the real tandril binary: the command line as the operator meets it,
// the fatal stops of start-up, the terminal left in its normal mode, and the
// password hidden from the process listing while the program runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "usage_listing.h"

namespace tandril::app {
namespace {

using test::ChildResult;
using test::run_child;
using test::tandril_binary;

using test_expect::usage;

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tandril_binary();
    ASSERT_TRUE(std::filesystem::exists(bin_)) << "build the tandril target first: " << bin_;
    dir_ = std::filesystem::temp_directory_path() /
           ("tandril-entry-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ChildResult run(std::vector<std::string> args, std::vector<std::string> env = {},
                  const std::string& input = {}) {
    args.insert(args.begin(), bin_);
    env.push_back("NO_COLOR=1");
    return run_child(bin_, args, env, input);
  }

  std::string bin_;
  std::filesystem::path dir_;
};

TEST_F(Entry, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const std::string u = usage(bin_);
  const std::vector<Case> cases = {
      {{}, u, 1},
      {{"-help", "-username", "x"}, u, 0},
      {{"--h"}, u, 0},
      {{"-debug", "false", "-username", "bot", "-password", "pw", "-homeserver", "h"}, u, 1},
      {{"-homeserver", "h", "-username"}, "flag needs an argument: -username\n" + u, 2},
      {{"-Username=bot"}, "flag provided but not defined: -Username\n" + u, 2},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error\n" + u, 2},
      {{"---x", "-h"}, "bad flag syntax: ---x\n" + u, 2},
      {{"-username=", "-password=pw", "-homeserver=h"}, u, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ChildResult r = run(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, c.status);
  }
}

// A TCP listener on 127.0.0.1 that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    for (int c : conns_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  // Waits up to `limit` for a connection; true once one was accepted.
  bool accept_one(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    conns_.push_back(c);
    return true;
  }
  // Connections accepted so far, and any still waiting to be.
  int accepted() {
    while (accept_one(std::chrono::milliseconds(0))) {
    }
    return static_cast<int>(conns_.size());
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
};

// A port on 127.0.0.1 on which nothing listens.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(Entry, FatalStopsDuringStartUp) {
  const std::string db = (dir_ / "t.db").string();
  const std::string key = "TANDRIL_PICKLE_KEY=entry-test-key";
  {
    SCOPED_TRACE("homeserver that is not a URL: no line editor yet");
    const ChildResult r =
        run({"-username", "bot", "-password", "pw", "-homeserver", "://x", "-database", db}, {key});
    EXPECT_EQ(r.err, "Fatal error: parse \"://x\": missing protocol scheme\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
  }
  for (const char* no_key : {"TANDRIL_PICKLE_KEY=", "TANDRIL_PICKLE_KEY"}) {
    SCOPED_TRACE(std::string("no pickle key: ") + no_key);
    const ChildResult r =
        run({"-username", "bot", "-password", "pw", "-homeserver", "example.org", "-database", db},
            {no_key});
    EXPECT_EQ(r.err, "Fatal error: pickle key must be provided\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
  }
  EXPECT_FALSE(std::filesystem::exists(db));  // nothing was opened
  {
    SCOPED_TRACE("empty database path: SQLite would open a temporary database");
    const ChildResult r = run(
        {"-username", "bot", "-password", "pw", "-homeserver", "example.org", "-database="}, {key});
    EXPECT_EQ(r.err,
              "Fatal error: failed to upgrade client state store: failed to check if version table "
              "is up to date: database path must not be empty\n");
    EXPECT_EQ(r.status, 2);
  }
}

// The password given on the command line is not in the process listing while
// the program runs (here: waiting for a homeserver that never answers).
TEST_F(Entry, PasswordHiddenWhileRunning) {
  SilentServer server;
  const std::vector<std::string> args = {bin_,
                                         "-username",
                                         "bot",
                                         "-password",
                                         "hunter2-pw",
                                         "-homeserver",
                                         "http://127.0.0.1:" + std::to_string(server.port()),
                                         "-database",
                                         (dir_ / "t.db").string()};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    setenv("TANDRIL_PICKLE_KEY", "entry-test-key", 1);
    execv(args[0].c_str(), argv.data());
    _exit(127);
  }
  // The login request arrives once the database is set up.
  const bool connected = server.accept_one(std::chrono::seconds(30));
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(connected);
  using namespace std::string_literals;
  EXPECT_EQ(cmdline,
            bin_ + "\0-username\0bot\0-password\0xxxxxxxxxx\0-homeserver\0http://127.0.0.1:"s +
                std::to_string(server.port()) + "\0-database\0"s + (dir_ / "t.db").string() +
                "\0"s);
}

// A second process on the database of a running one stops before it touches
// the file; the first one goes on.
TEST_F(Entry, SecondProcessOnTheSameDatabaseStops) {
  SilentServer server;
  const std::string db = (dir_ / "t.db").string();
  const std::vector<std::string> args = {
      "-username",   "bot",
      "-password",   "pw",
      "-homeserver", "http://127.0.0.1:" + std::to_string(server.port()),
      "-database",   db};
  std::vector<std::string> first_args = args;
  first_args.insert(first_args.begin(), bin_);
  std::vector<char*> argv;
  for (const std::string& a : first_args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    setenv("TANDRIL_PICKLE_KEY", "entry-test-key", 1);
    execv(bin_.c_str(), argv.data());
    _exit(127);
  }
  // The first one logs in once its database is open and upgraded.
  const bool logging_in = server.accept_one(std::chrono::seconds(30));
  const ChildResult second =
      logging_in ? run(args, {"TANDRIL_PICKLE_KEY=entry-test-key"}) : ChildResult{};
  const bool first_running = waitpid(first, nullptr, WNOHANG) == 0;
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  ASSERT_TRUE(logging_in);
  EXPECT_EQ(second.err,
            "Fatal error: failed to upgrade client state store: failed to check if version table "
            "is up to date: database file \"" +
                db + "\" is in use by another process\n");
  EXPECT_EQ(second.status, 2);
  EXPECT_TRUE(first_running);
  EXPECT_EQ(server.accepted(), 1);  // the second one never logged in
}

// A fatal stop after the line editor exists, under a terminal: the report
// holds the error and the terminal attributes are the ones it started with.
TEST_F(Entry, FatalStopRestoresTheTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  const std::string hs = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::vector<std::string> args = {bin_,        "-username", "bot",
                                         "-password", "pw",        "-homeserver",
                                         hs,          "-database", (dir_ / "t.db").string()};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    setenv("TANDRIL_PICKLE_KEY", "entry-test-key", 1);
    setenv("NO_COLOR", "1", 1);
    execv(args[0].c_str(), argv.data());
    _exit(127);
  }
  std::string screen;
  char buf[4096];
  int status = 0;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) == 1) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  }
  for (;;) {  // what is still buffered
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, static_cast<std::size_t>(n));
  }
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  close(master);
  close(slave);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // The login cannot connect: the request log line, then the report.
  EXPECT_NE(screen.find(" ERR Request failed "), std::string::npos) << screen;
  EXPECT_NE(screen.find("Fatal error: request error: "), std::string::npos) << screen;
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
}

}  // namespace
}  // namespace tandril::app
