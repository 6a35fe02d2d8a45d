// Operations whose working tables come from operator new, run with that
// allocator failing on request. This program replaces the global operator
// new and delete, so it holds only such cases.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "processing/ieproc.h"
#include "processing/proc_runner.h"
#include "processing/proc_support.h"

namespace {

// Once armed, the next request of at least this many bytes fails.
constexpr size_t kRefusedFrom = 1024;
bool armed = false;

}  // namespace

// The replacements below pair malloc with free by design.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
  if (armed && size >= kRefusedFrom) {
    armed = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// The quantizer cannot get its tables: no colour changes, the call sends
// no finish notification and its undo entry goes.
TEST(ColourReductionNoMemory, ConvertToFailsAndDropsItsEntry) {
  for (int32_t colours : {16, 256}) {
    SCOPED_TRACE(colours);
    auto pic = proctest::Gradient(30, 20);
    auto before = proctest::Copy(*pic);
    proctest::Runner p(*pic);
    p.proc.OnSaveUndo = [](void*, TIEUndoSource) { armed = true; };
    p.proc.ConvertTo(colours, false);
    EXPECT_FALSE(armed);  // the failure did happen
    armed = false;
    EXPECT_TRUE(TViruzIvProc::BitmapsEqual(*pic, *before));
    EXPECT_EQ(p.Caption(), "(none)");
    EXPECT_EQ(p.finished, 0);
  }
}

}  // namespace
