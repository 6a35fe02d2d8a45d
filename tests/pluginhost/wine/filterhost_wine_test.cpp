// The filter host against the 32-bit Windows helper and the cross-built test
// plug-ins, under Wine. One program and one helper for every case: starting
// Wine is slow. Run by CTest as a single test inside xvfb-run (the dialog
// plug-in opens a window).

#include <sys/wait.h>

#include <algorithm>
#include <iostream>

#include "platform/childprocess.h"
#include "pluginhost/wineprefix.h"
#include "tests/pluginhost/filterhostcases.h"
#include "tests/support/testsupport.h"

std::unique_ptr<lf::TPSFilterHost> MakeHost() {
  auto host = std::make_unique<lf::TPSFilterHost>();
  host->HelperCommand = {"wine", LF_TEST_HELPER_EXE};
  host->WinePrefix = LF_TEST_WINEPREFIX;
  return host;
}

// One start of the helper before the cases: where Wine itself cannot start
// here, every case is skipped with the reason instead of waiting for each.
std::string WhyTheHelperCannotRunHere(lf::TPSFilterHost& host) {
  lf::TPSPluginInfo info;
  info.FileName = PluginFile("testfilters");
  info.EntryPoint = "Identity";
  if (host.LoadPlugin(info)) {
    host.UnloadPlugin();
    return {};
  }
  return lftest::WineCannotRunHere(host.LoadError());
}

std::string PluginFile(const std::string& module) { return std::string(LF_TEST_PLUGIN_DIR) + "/" + module + ".8bf"; }

namespace {

// The processes of the Wine session whose loader is a child of `parent`:
// the loader itself (the helper to be), by its environment.
pid_t LoaderOf(pid_t parent, const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid = 0; children >> pid;) {
      const auto ofPrefix = filterhostcases::ProcessesOfPrefix(prefix);
      if (std::find(ofPrefix.begin(), ofPrefix.end(), pid) != ofPrefix.end()) return pid;
    }
  }
  return 0;
}

bool HasServer(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("wineserver", 0) == 0) return true;
  }
  return false;
}

}  // namespace

// The editor killed while Wine makes a new prefix for the helper's first
// start (a program that starts the helper, killed once Wine's session is
// under way: its wineserver and the programs that make the prefix, which
// leave the editor's process tree): no process of the session outlives it,
// the helper goes first, and the prefix keeps the mark of one not made.
// The times are printed; the making itself (minutes under emulation) is
// not waited for.
class FilterHostWineSession : public filterhostcases::FilterHostTest {};

TEST_F(FilterHostWineSession, AFirstStartCutOffByTheEditorsEndLeavesNoWineProcess) {
  using Clock = std::chrono::steady_clock;
  lftest::ScratchDir dir;
  const std::string prefix = (dir / "wine").string();
  std::string error;
  const pid_t editor = lf::SpawnChild(
      {{LF_TEST_HOST_PARENT, prefix, PluginFile("testfilters"), "wine", LF_TEST_HELPER_EXE}, {}, {}}, error);
  ASSERT_GT(editor, 0) << error;
  pid_t loader = 0;
  std::vector<pid_t> session;
  for (const auto end = Clock::now() + std::chrono::minutes(10); Clock::now() < end; usleep(100000)) {
    if (!loader) loader = LoaderOf(editor, prefix);
    session = filterhostcases::ProcessesOfPrefix(prefix);
    if (loader && session.size() >= 4 && HasServer(session)) break;
  }
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(prefix) / lf::kBeingMadeMark));
  const auto killedAt = Clock::now();
  kill(editor, SIGKILL);
  waitpid(editor, nullptr, 0);
  ASSERT_NE(loader, 0);
  ASSERT_GE(session.size(), 4u);
  double helperGone = -1;
  const bool gone = [&] {
    for (const auto end = killedAt + std::chrono::seconds(60); Clock::now() < end; usleep(10000)) {
      const auto left = filterhostcases::ProcessesOfPrefix(prefix);
      if (helperGone < 0 && std::find(left.begin(), left.end(), loader) == left.end())
        helperGone = std::chrono::duration<double>(Clock::now() - killedAt).count();
      if (left.empty()) return true;
    }
    return false;
  }();
  const double allGone = std::chrono::duration<double>(Clock::now() - killedAt).count();
  std::cout << "Killed with " << session.size() << " processes of the session running: the helper went after "
            << helperGone << " s, the whole session after " << allGone << " s.\n";
  EXPECT_TRUE(gone);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(prefix) / lf::kBeingMadeMark));
  if (!gone) {
    for (const pid_t pid : filterhostcases::ProcessesOfPrefix(prefix)) kill(pid, SIGKILL);
  }
}
