/*
 * Answers, through the shell and GoogleTest, the two questions LFTEST_REQUIRE_TOOL asks before a
 * case runs.
 */
#include "tests/support/tooltests.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lftest {

bool HaveTool(const std::string& name) {
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

bool InToolsSuite() {
  // Null while no test is running, which gives false.
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  return test && std::string(test->test_suite_name()).find("Tools") != std::string::npos;
}

}  // namespace lftest
