/*
 * Checks which Host header values count as naming this machine, with tables of host texts and
 * expected answers. One check also demands the listener's port, falling back to the scheme's port
 * when the host names none; the other looks at the name alone but still refuses a malformed port.
 * Most of the refused rows are near misses that a looser prefix or suffix match would let through.
 */
#include "common/loopback_host.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace nimbo::emulator {
namespace {

TEST(NamesLoopback, AnswersTheNamesOfThisMachineAtTheListenersPort) {
  struct Case {
    std::string host;
    int port;
    bool expected;
  };
  const Case cases[] = {
      {"localhost:8080", 8080, true},
      {"LocalHost:8080", 8080, true},
      {"localhost.:8080", 8080, true},
      {"app.localhost:3000", 3000, true},
      {"127.0.0.1:8080", 8080, true},
      {"127.1.2.3:8080", 8080, true},
      {"[::1]:8443", 8443, true},
      {"0.0.0.0:8080", 8080, true},  // ENV=local clients write it so
      {"[::]:8080", 8080, true},
      {"localhost", 80, true},  // the scheme's port may be left out
      // Another port of this machine: a page could name one listener and reach another.
      {"localhost:8081", 8080, false},
      {"localhost", 8080, false},
      {"localhost:", 8080, false},
      {"localhost:08080x", 8080, false},
      {"localhost:+8080", 8080, false},
      // Names a page's owner controls, pointed at 127.0.0.1 by DNS rebinding.
      {"evil.example:8080", 8080, false},
      {"localhost.evil.example:8080", 8080, false},
      {"127.0.0.1.nip.io:8080", 8080, false},
      {"evil_.localhost:8080", 8080, false},
      {".localhost:8080", 8080, false},
      {"192.0.2.1:8080", 8080, false},
      {"[::ffff:127.0.0.1]:8080", 8080, false},
      {"[::1:8080", 8080, false},
      {"[::1]x8080", 8080, false},
      {"::1:8080", 8080, false},
      {"", 8080, false},
      {"127.0.0.1 :8080", 8080, false},
  };
  for (const Case& c : cases) {
    // The last argument is the scheme's port, assumed when the host gives none: plain "localhost"
    // therefore matches a listener on 80 but not one on 8080.
    EXPECT_EQ(NamesLoopback(c.host, c.port, 80), c.expected) << c.host << " for port " << c.port;
  }
}

TEST(NamesLoopbackAtAnyPort, TheNameDecidesWhateverThePort) {
  // No port at all is accepted, but a colon must be followed by a number, so "localhost:" and
  // "localhost:x" fail. An IPv6 address needs its brackets, since in "::1" the port could not be
  // told from the address.
  const std::pair<std::string, bool> cases[] = {
      {"localhost:8080", true},
      {"127.0.0.1:1", true},
      {"[::1]:8443", true},
      {"[::1]", true},
      {"LOCALHOST", true},
      {"0.0.0.0:3000", true},
      {"evil.example:8080", false},
      {"evil.example", false},
      {"localhost:", false},
      {"localhost:x", false},
      {"127.0.0.1.nip.io:80", false},
      {"", false},
      {"[::1]:", false},
      {"::1", false},
  };
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(NamesLoopbackAtAnyPort(host), expected) << host;
  }
}

}  // namespace
}  // namespace nimbo::emulator
