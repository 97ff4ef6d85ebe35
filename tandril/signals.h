// The termination signals SIGINT, SIGTERM and SIGHUP as an orderly shutdown.
//
// The entry installs this first, before any other thread exists: the three
// signals are blocked in the main thread, so that every thread started later
// inherits the blocked mask, and one thread of this module takes them with
// sigwait(). The first signal cancels token(), which the requests of the
// start-up and the sends of the input loop watch, and closes the attached
// line editor: a pending read ends as at the end of input and the terminal is
// back in its normal mode. The entry then shuts down as after the end of
// input (sync task stopped and joined, database closed, status 0). A second
// signal ends the process at once, by that signal's default action, after
// restoring the terminal once more.
//
// Ctrl-C at the prompt does not come here: the line editor's raw mode turns
// the terminal's signal keys off and reads it as the interrupt key. Ctrl-C
// while a line is being sent (the terminal in its normal mode) is SIGINT.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <mutex>
#include <stop_token>

#include "tandril/line_editor.h"

namespace tandril::app {

class ShutdownSignals {
 public:
  // Blocks the three signals in the calling thread and starts the thread
  // that waits for them; later calls return the same object. The object and
  // its thread live as long as the process.
  static ShutdownSignals& install();

  // Cancelled by the first signal.
  std::stop_token token() const { return stop_.get_token(); }
  bool requested() const { return stop_.stop_requested(); }

  // The line editor that the first signal closes; closed at once when a
  // signal has come already. nullptr detaches it; after attach() returns,
  // this module no longer touches the editor attached before.
  void attach(LineEditor* rl);

  // Attaches `rl` for the lifetime of the object, so that every way out of
  // the entry detaches the editor before it is destroyed.
  class Attachment {
   public:
    Attachment(ShutdownSignals& signals, LineEditor* rl) : signals_(signals) {
      signals_.attach(rl);
    }
    ~Attachment() { signals_.attach(nullptr); }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

   private:
    ShutdownSignals& signals_;
  };

  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  ShutdownSignals() = default;
  void wait_loop();

  std::stop_source stop_;
  std::mutex mu_;  // guards rl_; held while the signal thread closes it
  LineEditor* rl_ = nullptr;
};

}  // namespace tandril::app
