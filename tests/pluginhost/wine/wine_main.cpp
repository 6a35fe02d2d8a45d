// main() of the test programs that run under Wine, each one CTest test: a
// program whose every case was skipped (Wine cannot start here) exits with
// kSkipped, which CTest reports as skipped instead of passed.

#include <gtest/gtest.h>

namespace {
constexpr int kSkipped = 77;  // the programs' SKIP_RETURN_CODE
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (result == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) return kSkipped;
  return result;
}
