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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "matrix/test_server.h"
#include "support/closed_port.h"
#include "support/pty.h"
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

// The password given on the command line is not in the process listing
// while the program runs (here: waiting for a homeserver that never
// answers), and the pickle key is neither in its environment nor in the
// environment block that /proc shows.
TEST_F(Entry, PasswordAndPickleKeyHiddenWhileRunning) {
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
  std::ifstream e("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string environ_text((std::istreambuf_iterator<char>(e)),
                                 std::istreambuf_iterator<char>());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(connected);
  using namespace std::string_literals;
  EXPECT_EQ(cmdline,
            bin_ + "\0-username\0bot\0-password\0xxxxxxxxxx\0-homeserver\0http://127.0.0.1:"s +
                std::to_string(server.port()) + "\0-database\0"s + (dir_ / "t.db").string() +
                "\0"s);
  EXPECT_FALSE(environ_text.empty());
  EXPECT_EQ(environ_text.find("entry-test-key"), std::string::npos);
  EXPECT_EQ(environ_text.find("TANDRIL_PICKLE_KEY="), std::string::npos);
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

// A homeserver on which tandril starts and runs: the login, the device key
// check, the filter, a first sync with one message in !r:ex.org (so that a
// room is in use), then long polls that it holds. Sends are held too.
void serve_a_running_bot(matrix::testing::TestServer& server) {
  using matrix::testing::CannedResponse;
  server.set_handler([](const matrix::testing::RecordedRequest& r) -> CannedResponse {
    if (r.target.ends_with("/login"))
      return {200, R"({"user_id":"@bot:ex.org","device_id":"DEV","access_token":"tok"})"};
    if (r.target.find("/filter") != std::string::npos) return {200, R"({"filter_id":"f1"})"};
    if (r.target.starts_with("/_matrix/client/v3/sync?")) {
      if (r.target.find("since=") != std::string::npos)
        return {200, R"({"next_batch":"s2"})", "application/json", true};
      return {200, R"({"next_batch":"s1","rooms":{"join":{"!r:ex.org":{"timeline":{"events":[
          {"type":"m.room.message","event_id":"$1","sender":"@alice:ex.org",
           "content":{"msgtype":"m.text","body":"hi"}}]}}}}})"};
    }
    if (r.method == "PUT" && r.target.find("/send/") != std::string::npos)
      return {200, R"({"event_id":"$sent"})", "application/json", true};
    return {200, "{}"};  // key upload and query: nothing there
  });
}

// Waits up to 30 s until `server` has recorded a request that `match` accepts.
bool wait_for_request(matrix::testing::TestServer& server,
                      const std::function<bool(const matrix::testing::RecordedRequest&)>& match) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto seen = server.requests();
    for (const auto& r : seen)
      if (match(r)) return true;
    server.wait_for_requests(seen.size() + 1);
  }
  return false;
}

// Whether one line of `screen` holds all of `parts`.
bool has_line(const std::string& screen, const std::vector<std::string>& parts) {
  std::size_t start = 0;
  while (start < screen.size()) {
    std::size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    const std::string_view line(screen.data() + start, end - start);
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string& p) { return line.find(p) != line.npos; }))
      return true;
    start = end + 1;
  }
  return false;
}

// tandril as the operator runs it: on a terminal of its own (its session's
// controlling terminal, its process group in the foreground).
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& args) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) std::abort();
    tcgetattr(slave_, &before_);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      close(master_);
      setenv("TANDRIL_PICKLE_KEY", "entry-test-key", 1);
      setenv("NO_COLOR", "1", 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    screen_ = test::TerminalReader(master_);
  }
  ~OnTerminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
  }
  pid_t pid() const { return pid_; }
  // Reads the screen until `text` appears; true if it did within 30 s.
  bool wait_for(std::string_view text) {
    seen_ += screen_.take_until(text, std::chrono::seconds(30));
    return seen_.find(text) != std::string::npos;
  }
  void type(std::string_view keys) {
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) std::abort();
  }
  // Waits for the exit (reading the screen meanwhile): the exit status, or
  // -1 when it was ended by a signal or did not end within 30 s.
  int wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      seen_ += screen_.drain(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    seen_ += screen_.drain(std::chrono::milliseconds(100));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Whether the terminal holds input that the program could read now (in
  // its normal mode: a whole line, or an end of input), within `limit`.
  bool input_pending(std::chrono::milliseconds limit) const {
    pollfd p{slave_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // Everything written to the terminal so far.
  const std::string& seen() const { return seen_; }
  // The terminal's attributes differ from those it started with.
  std::string changed_attributes() const {
    termios now{};
    tcgetattr(slave_, &now);
    return test::termios_difference(now, before_);
  }

 private:
  int master_ = -1, slave_ = -1;
  termios before_{};
  pid_t pid_ = -1;
  test::TerminalReader screen_{-1};
  std::string seen_;
};

// SIGTERM, SIGHUP and SIGINT end the program as the end of input does: the
// long poll is cancelled, the database closed, the terminal restored, status
// 0; also Ctrl-C while a line is being sent, when the terminal is in its
// normal mode and the key is the terminal's interrupt signal.
TEST_F(Entry, TerminationSignalsShutDownInOrder) {
  struct Case {
    const char* name;
    int signal;  // sent with kill() at the prompt; 0: Ctrl-C during a send
  };
  const Case cases[] = {
      {"SIGTERM at the prompt", SIGTERM},
      {"SIGHUP at the prompt", SIGHUP},
      {"SIGINT at the prompt", SIGINT},
      {"Ctrl-C while a line is being sent", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    matrix::testing::TestServer server;
    serve_a_running_bot(server);
    const std::string db = (dir_ / (std::to_string(c.signal) + ".db")).string();
    OnTerminal t({bin_, "-username", "bot", "-password", "pw", "-homeserver", server.url(),
                  "-database", db});
    // The prompt names the room once the first sync is dispatched, and the
    // next sync is held: the program reads a line in raw mode.
    ASSERT_TRUE(t.wait_for("!r:ex.org> ")) << test::visible(t.seen());
    ASSERT_TRUE(wait_for_request(
        server, [](const auto& r) { return r.target.find("since=s1") != std::string::npos; }));
    if (c.signal != 0) {
      kill(t.pid(), c.signal);
    } else {
      t.type("held line\r");
      ASSERT_TRUE(wait_for_request(server, [](const auto& r) { return r.method == "PUT"; }));
      t.type("\x03");
    }
    EXPECT_EQ(t.wait_exit(), 0) << test::visible(t.seen());
    EXPECT_EQ(t.changed_attributes(), "");
    EXPECT_TRUE(has_line(
        t.seen(),
        {" WRN Request canceled ", " method=GET ",
         " url=" + server.url() + "/_matrix/client/v3/sync?filter=f1&since=s1&timeout=30000"}))
        << test::visible(t.seen());
    if (c.signal == 0) {
      EXPECT_TRUE(has_line(t.seen(), {" ERR Failed to send event error=\"request error: context "
                                      "canceled\""}))
          << test::visible(t.seen());
    }
    EXPECT_EQ(t.seen().find("Fatal error"), std::string::npos) << test::visible(t.seen());
    // The database was closed: its lock is free for the next start.
    EXPECT_FALSE(std::filesystem::exists(db + "-lock"));
  }
}

// Ctrl-D typed during start-up, while the terminal is in its normal mode,
// ends the program as soon as the input loop starts: the login is held until
// the terminal holds the key as an end of input, and nothing is typed after.
TEST_F(Entry, CtrlDTypedDuringStartUpEndsTheProgram) {
  matrix::testing::TestServer server;
  std::promise<void> typed;
  std::shared_future<void> login_may_answer = typed.get_future().share();
  server.set_handler([login_may_answer](const matrix::testing::RecordedRequest& r)
                         -> matrix::testing::CannedResponse {
    if (r.target.ends_with("/login")) {
      login_may_answer.wait();
      return {200, R"({"user_id":"@bot:ex.org","device_id":"DEV","access_token":"tok"})"};
    }
    if (r.target.find("/filter") != std::string::npos) return {200, R"({"filter_id":"f1"})"};
    if (r.target.starts_with("/_matrix/client/v3/sync?"))
      return {200, R"({"next_batch":"s1"})", "application/json",
              r.target.find("since=") != std::string::npos};
    return {200, "{}"};
  });
  const std::string db = (dir_ / "t.db").string();
  OnTerminal t(
      {bin_, "-username", "bot", "-password", "pw", "-homeserver", server.url(), "-database", db});
  const bool logging_in =
      wait_for_request(server, [](const auto& r) { return r.target.ends_with("/login"); });
  t.type("\x04");
  const bool pending = t.input_pending(std::chrono::seconds(10));
  typed.set_value();  // before any assertion, so the server can stop
  ASSERT_TRUE(logging_in) << test::visible(t.seen());
  ASSERT_TRUE(pending);
  EXPECT_EQ(t.wait_exit(), 0) << test::visible(t.seen());
  EXPECT_TRUE(has_line(t.seen(), {" INF Now running"})) << test::visible(t.seen());
  EXPECT_NE(t.seen().find("[no room]> ^D"), std::string::npos) << test::visible(t.seen());
  EXPECT_EQ(t.seen().find("Fatal error"), std::string::npos) << test::visible(t.seen());
  EXPECT_EQ(t.changed_attributes(), "");
  EXPECT_FALSE(std::filesystem::exists(db + "-lock"));  // the database was closed
}

// A termination signal while the login waits for a homeserver that does not
// answer cancels the login; the program ends in order, not by a fatal stop.
TEST_F(Entry, SignalDuringTheLoginEndsInOrder) {
  SilentServer server;
  const std::string db = (dir_ / "t.db").string();
  const std::vector<std::string> args = {bin_,
                                         "-username",
                                         "bot",
                                         "-password",
                                         "pw",
                                         "-homeserver",
                                         "http://127.0.0.1:" + std::to_string(server.port()),
                                         "-database",
                                         db};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err[1], 2);
    setenv("TANDRIL_PICKLE_KEY", "entry-test-key", 1);
    execv(args[0].c_str(), argv.data());
    _exit(127);
  }
  close(err[1]);
  const bool logging_in = server.accept_one(std::chrono::seconds(30));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string stderr_text;
  char buf[1024];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
    stderr_text.append(buf, static_cast<std::size_t>(n));
  close(err[0]);
  ASSERT_TRUE(logging_in);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(stderr_text, "");
  EXPECT_FALSE(std::filesystem::exists(db + "-lock"));  // the database was closed
}

// A fatal stop after the line editor exists, under a terminal: the report
// holds the error and the terminal attributes are the ones it started with.
TEST_F(Entry, FatalStopRestoresTheTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  const tandril::testing::ClosedPort closed;
  const std::string hs = "http://127.0.0.1:" + std::to_string(closed.port());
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
