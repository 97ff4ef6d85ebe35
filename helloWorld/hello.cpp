/*
 * Selects a string literal by number, so the returned view stays valid for the whole run.
 */
#include "helloWorld/hello.h"

namespace helloWorld {

std::string_view Greeting(std::intptr_t mood) {
  switch (mood) {
    case 0:
      return "Hello cruel world!";
    case 1:
      return "Hello crude world!";
    case 2:
      return "Hello cool world!";
    default:
      return "Aye mate!";
  }
}

}  // namespace helloWorld
