// The termination signals as an orderly shutdown, in a child on its own
// pseudo-terminal: the first signal ends the pending read and restores the
// terminal, a second one ends the process at once. (The whole program's
// shutdown on a signal is tested in entry_test.cpp.) ShutdownSignals is
// installed only in children: installed in this process, its blocked mask
// would not reach the threads other tests have started.
#include "tandril/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "support/pty.h"

namespace tandril::app {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownSignals, FirstEndsTheReadSecondEndsTheProcess) {
  const int cases[][2] = {{SIGTERM, SIGTERM}, {SIGHUP, SIGINT}, {SIGINT, SIGHUP}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
    test::PtyChild child([] {
      ShutdownSignals& signals = ShutdownSignals::install();
      auto made = LineEditor::create("> ");
      if (!made.ok()) return 10;
      const ShutdownSignals::Attachment attached(signals, made->get());
      const Result<std::string> line = (*made)->read_line();
      termios t{};
      if (::tcgetattr(0, &t) != 0) return 11;
      const std::string report =
          "read: " + (line.ok() ? *line : line.error().text()) +
          ", canonical: " + ((t.c_lflag & ICANON) != 0 ? "yes" : "no") +
          ", cancelled: " + (signals.token().stop_requested() ? "yes" : "no") + "\n";
      if (::write(1, report.data(), report.size()) < 0) return 12;
      // A shutdown that takes its time, until the second signal.
      for (;;) ::pause();
    });
    // The prompt is drawn once the read has put the terminal in raw mode.
    ASSERT_EQ(test::visible(child.take(2)), "> ");
    ::kill(child.pid(), first);
    // The input line is ended, then the child reports.
    const std::string want = "\r\nread: EOF, canonical: yes, cancelled: yes\r\n";
    EXPECT_EQ(test::visible(child.take_until(want)), test::visible(want));
    ::kill(child.pid(), second);
    EXPECT_EQ(child.wait(10s), std::nullopt);
    EXPECT_EQ(child.term_signal(), second);
  }
}

}  // namespace
}  // namespace tandril::app
