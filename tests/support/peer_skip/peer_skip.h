#pragma once

// The one place where a test gives up because a peer it needs (the MariaDB
// server, the account-service stand-in, ...) cannot run on this machine.
//
// Outside CI the test is skipped with the reason. In CI (CI=true in the
// environment) a missing peer is a broken set-up, not a reason to pass: the
// test fails with the reason, so that ctest does not report the binary as
// passed while its integration tests never ran.
//
//   if (std::string why = account_stub::UnavailableReason(); !why.empty()) PC_SKIP_WITHOUT_PEER(why);
//
// Like GTEST_SKIP and FAIL it returns from the current function, which must
// return void (a test body, SetUp, a helper).

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace peer_skip {

// Whether the environment says this run is CI: CI is "true" (in any case) or "1".
inline bool InCI() {
  const char* v = std::getenv("CI");
  if (v == nullptr) return false;
  std::string s(v);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "true" || s == "1";
}

}  // namespace peer_skip

#define PC_SKIP_WITHOUT_PEER(reason)                                                            \
  do {                                                                                          \
    if (::peer_skip::InCI()) {                                                                  \
      GTEST_FAIL() << "a peer this test needs cannot run here, and CI=true does not allow "     \
                      "skipping: "                                                              \
                   << (reason);                                                                 \
    } else {                                                                                    \
      GTEST_SKIP() << (reason);                                                                 \
    }                                                                                           \
  } while (0)
