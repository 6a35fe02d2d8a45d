// main() of the test programs that run under Wine, each one CTest test: a
// program whose every case was skipped (Wine cannot start here) exits with
// kSkipped, which CTest reports as skipped instead of passed.
//
// Before it exits, while its display is still there, a program ends the
// Wine session of its test prefix (the wineserver, the prefix's services
// and its desktop window): a session left running holds the test's output
// open, and CTest waits for it. The script that runs the program fails the
// test when a process of the prefix outlives it (run-wine-test.sh).

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace {
constexpr int kSkipped = 77;  // the programs' SKIP_RETURN_CODE

// scripts/wine-env.sh ends the session, as the scripts that start Wine do.
bool EndWineSession(const std::string& prefix) {
  setenv("LF_WINE_ENV", LF_TEST_WINE_ENV, 1);
  setenv("LF_SESSION_PREFIX", prefix.c_str(), 1);
  return std::system("bash -c '. \"$LF_WINE_ENV\" && lf_end_wine_session \"$LF_SESSION_PREFIX\"'") == 0;
}
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (result == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) result = kSkipped;
  if (!EndWineSession(LF_TEST_WINEPREFIX)) {
    std::cerr << "The Wine session of the test prefix " << LF_TEST_WINEPREFIX << " could not be ended.\n";
    result = 1;
  }
  return result;
}
