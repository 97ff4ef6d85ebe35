// main: prints the greetings for the moods 0 to 4, one write per line.
// Arguments, input and environment are ignored; so are write errors, and the
// exit status is always 0.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "helloWorld/hello.h"

int main() {
  // A closed pipe must not end the program early: the write just fails.
  ::signal(SIGPIPE, SIG_IGN);
  for (std::intptr_t i = 0; i < 5; ++i) {
    std::string line(helloWorld::Greeting(i));
    line += '\n';
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
  }
  return 0;
}
