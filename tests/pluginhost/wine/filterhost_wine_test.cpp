// The filter host against the 32-bit Windows helper and the cross-built test
// plug-ins, under Wine. One program and one helper for every case: starting
// Wine is slow. Run by CTest as a single test inside xvfb-run (the dialog
// plug-in opens a window).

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
