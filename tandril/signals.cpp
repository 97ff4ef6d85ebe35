#include "tandril/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace tandril::app {
namespace {

sigset_t shutdown_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

ShutdownSignals& ShutdownSignals::install() {
  // Never destroyed: its thread waits for signals until the process ends,
  // also while the entry's objects are being destroyed.
  static ShutdownSignals* signals = [] {
    const sigset_t set = shutdown_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto* s = new ShutdownSignals();
    std::thread([s] { s->wait_loop(); }).detach();
    return s;
  }();
  return *signals;
}

void ShutdownSignals::attach(LineEditor* rl) {
  std::lock_guard lock(mu_);
  rl_ = rl;
  if (rl_ != nullptr && stop_.stop_requested()) rl_->close();
}

void ShutdownSignals::wait_loop() {
  const sigset_t set = shutdown_set();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::lock_guard lock(mu_);
    if (!stop_.stop_requested()) {
      stop_.request_stop();
      if (rl_ != nullptr) rl_->close();
      continue;
    }
    // The second one: the shutdown is taking too long for the operator.
    if (rl_ != nullptr) rl_->close();
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // Unblocked in this thread only, the signal raised here is delivered
    // here, and its default action ends the process.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }
}

}  // namespace tandril::app
