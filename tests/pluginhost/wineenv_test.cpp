// The environment a Wine process gets: the reserved address space where
// Wine's 32-bit loader runs under qemu (a binfmt_misc registration) or where
// binfmt_misc cannot be read, nothing where the kernel runs 32-bit programs
// itself.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "pluginhost/wineenv.h"
#include "tests/support/testsupport.h"

namespace {

class WineEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("QEMU_RESERVED_VA"); }
  void TearDown() override { unsetenv("QEMU_RESERVED_VA"); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  std::string Dir() const { return dir.path().string(); }
  lftest::ScratchDir dir;
};

const char* kI386 =
    "enabled\ninterpreter /usr/bin/qemu-i386\nflags: F\noffset 0\n"
    "magic 7f454c4601010100000000000000000002000300\nmask fffffffffffefe00fffffffffffffffffeffffff\n";

TEST_F(WineEnvironmentTest, ReservedAddressSpaceUnderAQemuRegistrationOrUnseenBinfmtMisc) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  Write("register", "");
  Write("status", "enabled\n");
  // A kernel that runs 32-bit programs itself: no registration, or one for
  // another architecture.
  EXPECT_EQ(lf::WineEnvironment(Dir()), Env{});
  Write("qemu-arm", "enabled\ninterpreter /usr/bin/qemu-arm-static\nmagic 7f454c4601010100000000000000000002002800\n");
  EXPECT_EQ(lf::WineEnvironment(Dir()), Env{});
  // A disabled registration, or binfmt_misc switched off, hands nothing to qemu.
  Write("lumaforge-i386", std::string("disabled") + (kI386 + 7));
  EXPECT_EQ(lf::WineEnvironment(Dir()), Env{});
  Write("lumaforge-i386", kI386);
  EXPECT_EQ(lf::WineEnvironment(Dir()), (Env{{"QEMU_RESERVED_VA", "0xf7000000"}}));
  Write("status", "disabled\n");
  EXPECT_EQ(lf::WineEnvironment(Dir()), Env{});
  Write("status", "enabled\n");
  // The caller's own value stays.
  setenv("QEMU_RESERVED_VA", "0xf0000000", 1);
  EXPECT_EQ(lf::WineEnvironment(Dir()), Env{});
  // No binfmt_misc mounted (a chroot or container): whether qemu runs the
  // loader cannot be read, and the reservation is made all the same.
  unsetenv("QEMU_RESERVED_VA");
  EXPECT_FALSE(lf::Runs32BitProgramsUnderQemu(Dir() + "/none"));
  EXPECT_EQ(lf::WineEnvironment(Dir() + "/none"), (Env{{"QEMU_RESERVED_VA", "0xf7000000"}}));
}

}  // namespace
