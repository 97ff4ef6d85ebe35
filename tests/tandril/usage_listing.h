// The usage listing tandril writes to standard error, as the tests expect it
// byte for byte, for the invocation name `program`.
#pragma once

#include <string>

namespace tandril::app::test_expect {

inline std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -database string\n"
         "    \tSQLite database path (default \"corvane-example.db\")\n"
         "  -debug\n"
         "    \tEnable debug logs\n"
         "  -homeserver string\n"
         "    \tMatrix homeserver\n"
         "  -password string\n"
         "    \tMatrix password\n"
         "  -username string\n"
         "    \tMatrix username localpart\n";
}

}  // namespace tandril::app::test_expect
