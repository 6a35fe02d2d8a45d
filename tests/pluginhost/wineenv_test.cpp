// What Wine gets and what is known of it: the reserved address space for
// qemu whenever the caller has not set one (only qemu reads it, and whether
// qemu runs Wine's 32-bit loader cannot always be seen), the program a
// binfmt_misc registration hands 32-bit x86 programs to, and the processor
// time of a prefix's Wine processes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/childprocess.h"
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

std::string Registration(const std::string& interpreter, const std::string& magic, bool enabled = true) {
  return std::string(enabled ? "enabled" : "disabled") + "\ninterpreter " + interpreter +
         "\nflags: F\noffset 0\nmagic " + magic + "\nmask fffffffffffefe00fffffffffffffffffeffffff\n";
}
const char* kI386Magic = "7f454c4601010100000000000000000002000300";

TEST_F(WineEnvironmentTest, TheReservationIsGivenUnlessTheCallerSetOne) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(lf::WineEnvironment(), (Env{{"QEMU_RESERVED_VA", "0xf7000000"}}));
  setenv("QEMU_RESERVED_VA", "0xf0000000", 1);
  EXPECT_EQ(lf::WineEnvironment(), Env{});
}

TEST_F(WineEnvironmentTest, TheRunnerOf32BitProgramsIsFoundWhateverItIsCalled) {
  Write("register", "");
  Write("status", "enabled\n");
  // A kernel that runs 32-bit programs itself: no registration, or one for
  // another machine (32-bit ARM).
  EXPECT_EQ(lf::ThirtyTwoBitRunner(Dir()), "");
  Write("qemu-arm", Registration("/usr/bin/qemu-arm-static", "7f454c4601010100000000000000000002002800"));
  EXPECT_EQ(lf::ThirtyTwoBitRunner(Dir()), "");
  // A disabled registration, or binfmt_misc switched off, hands nothing over.
  Write("i386", Registration("/opt/emul/run-x86", kI386Magic, false));
  EXPECT_EQ(lf::ThirtyTwoBitRunner(Dir()), "");
  Write("i386", Registration("/opt/emul/run-x86", kI386Magic));
  EXPECT_EQ(lf::ThirtyTwoBitRunner(Dir()), "/opt/emul/run-x86");
  Write("status", "disabled\n");
  EXPECT_EQ(lf::ThirtyTwoBitRunner(Dir()), "");
  EXPECT_EQ(lf::ThirtyTwoBitRunner(Dir() + "/none"), "");
}

// The Wine processes of a prefix are the ones with WINEPREFIX set to it
// in their environment; their times are utime + stime of their stat line,
// whose command name may hold blanks and parentheses.
TEST_F(WineEnvironmentTest, ProcessorTimeOfAPrefixsProcesses) {
  auto process = [&](const std::string& pid, const std::string& environ, const std::string& name, int user,
                     int system) {
    std::filesystem::create_directories(dir / pid);
    std::ofstream(dir / pid / "environ", std::ios::binary) << environ;
    std::ofstream(dir / pid / "stat") << pid << " (" << name << ") S 1 1 1 0 -1 4194560 100 0 0 0 " << user << " "
                                      << system << " 0 0 20 0 1 0 100 1000 10\n";
  };
  process("10", std::string("HOME=/root\0WINEPREFIX=/p/wine\0", 31), "wine-preloader", 7, 3);
  process("11", std::string("WINEPREFIX=/p/wine\0", 19), "wine server (x) )", 100, 1);
  process("12", std::string("WINEPREFIX=/p/wine2\0", 20), "wineserver", 50, 50);
  process("13", std::string("WINEPREFIX=/p/wine", 18), "sh", 1, 1);  // the last entry needs no end
  // This process is never Wine's, even when it was started with the
  // prefix set (the editor's own time is not Wine's).
  process(std::to_string(getpid()), std::string("WINEPREFIX=/p/wine\0", 19), "lumaforge", 500, 20);
  Write("self", "");
  EXPECT_EQ(lf::WineProcessTimes("/p/wine", Dir()), (lf::TProcessTimes{{10, 10}, {11, 101}, {13, 2}}));
  EXPECT_EQ(lf::ProcessTimes(12, Dir()), (lf::TProcessTimes{{12, 100}}));
  EXPECT_EQ(lf::ProcessTimes(99, Dir()), lf::TProcessTimes{});
  // This process, in the real proc file system.
  EXPECT_EQ(lf::ProcessTimes(getpid()).size(), 1u);
}

// The time a start used: a process that ran before it (a wineserver kept
// from other work) counts from the first sample on, one that started since
// counts whole, and one that ended keeps what it used.
TEST(StartLoad, CountsOnlyWhatTheStartUsed) {
  const double tick = 1.0 / lf::ClockTicksPerSecond();
  lf::TStartLoad load;
  EXPECT_FALSE(load.Sample({{10, 5000}}));
  EXPECT_DOUBLE_EQ(load.Seconds(), 0.0);
  EXPECT_TRUE(load.Sample({{10, 5003}, {20, 7}}));
  EXPECT_DOUBLE_EQ(load.Seconds(), 10 * tick);
  EXPECT_FALSE(load.Sample({{10, 5003}, {20, 7}}));
  EXPECT_TRUE(load.Sample({{10, 5004}}));  // 20 ended
  EXPECT_DOUBLE_EQ(load.Seconds(), 11 * tick);
}

}  // namespace
