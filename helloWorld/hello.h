// Greeting: turns a mood number into a greeting text for the `main` program.
#pragma once

#include <cstdint>
#include <string_view>

namespace helloWorld {

// Returns the greeting for `mood`: 0, 1 and 2 have their own texts, every
// other value (negative ones too) gives "Aye mate!". No side effects.
std::string_view Greeting(std::intptr_t mood);

}  // namespace helloWorld
