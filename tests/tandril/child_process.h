// Test helper: runs a program as a child process with the given arguments,
// environment additions and standard input, and collects its standard output,
// standard error and exit status. Used by the tests that run the real
// tandril binary and by the argument-vector scrub test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tandril::test {

struct ChildResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, if any
};

// Starts `path` with argv `args` (args[0] included), the current environment
// changed by `env` ("NAME=value" sets, "NAME" removes), and `input`
// written to its standard input, which is then closed. Kills the child after
// `limit`.
inline ChildResult run_child(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {},
                             const std::string& input = {},
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    std::abort();

  // An entry "NAME" without "=" removes the variable.
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> envs;
  for (char** e = ::environ; *e != nullptr; ++e) {
    std::string s = *e;
    bool overridden = false;
    for (const std::string& x : env)
      if (name_of(s) == name_of(x)) overridden = true;
    if (!overridden) envs.push_back(std::move(s));
  }
  for (const std::string& x : env)
    if (x.find('=') != std::string::npos) envs.push_back(x);
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // Feed the input without blocking on a child that does not read it.
  signal(SIGPIPE, SIG_IGN);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }

  ChildResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 3, static_cast<int>(left.count())) < 0) continue;
    char buf[4096];
    for (int k = 0; k < 2; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else {
        (k == 0 ? out_open : err_open) = false;
        close(fds[k].fd);
        (k == 0 ? out[0] : err[0]) = -1;
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  if (out[0] >= 0) close(out[0]);
  if (err[0] >= 0) close(err[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
  return r;
}

// The tandril binary of this build: $TANDRIL_BINARY, or ../../tandril
// relative to the test binary (build/<dir>/tests/tandril/ -> build/<dir>/).
inline std::string tandril_binary() {
  if (const char* p = std::getenv("TANDRIL_BINARY"); p != nullptr && *p != '\0') return p;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / ".." / ".." / "tandril").lexically_normal().string();
}

}  // namespace tandril::test
