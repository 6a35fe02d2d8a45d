#pragma once
// The cases that run outside tools (ImageMagick, netpbm, dcmtk, exiftool, a
// compiler...): they sit in suites whose names hold "Tools", which
// tests/CMakeLists.txt puts in CTest groups of their own (label "tools",
// left out of the quick run), and start with LFTEST_REQUIRE_TOOL.

#include <string>

#include "tests/support/testsupport.h"

namespace lftest {

// Whether the program `name` is on the PATH.
bool HaveTool(const std::string& name);
// Whether the running case's suite holds "Tools" in its name.
bool InToolsSuite();

}  // namespace lftest

// The one check for an outside tool, first in every case that runs one: the
// case must sit in a ...Tools... suite (so the rule cannot drift), and a
// missing tool skips it on a developer's machine and fails it under CI=true,
// so a broken install step cannot turn into passes.
#define LFTEST_REQUIRE_TOOL(name)                                                         \
  do {                                                                                    \
    if (!lftest::InToolsSuite())                                                          \
      FAIL() << "this case runs " << (name)                                               \
             << ": its suite's name must hold \"Tools\" (tests/CMakeLists.txt groups the" \
                " cases that run outside tools by it)";                                   \
    if (!lftest::HaveTool(name)) {                                                        \
      if (lftest::OnCi()) FAIL() << (name) << " is not installed";                        \
      GTEST_SKIP() << (name) << " is not installed";                                      \
    }                                                                                     \
  } while (0)
