// The filter host against the native build of the helper and the native
// test plug-ins: the whole run, protocol and recovery, without Wine.

#include "tests/pluginhost/filterhostcases.h"

const bool kCheckRestart = true;

std::unique_ptr<lf::TPSFilterHost> MakeHost() {
  auto host = std::make_unique<lf::TPSFilterHost>();
  host->HelperCommand = {LF_TEST_NATIVE_HELPER};
  return host;
}

std::string PluginFile(const std::string& module) { return std::string(LF_TEST_PLUGIN_DIR) + "/" + module + ".so"; }

namespace {

TEST(FilterHostWithoutHelper, RunFailsWithAClearMessage) {
  lf::TPSFilterHost host;
  host.HelperCommand = {"/nonexistent/wine-helper"};
  lf::TPSPluginInfo info;
  info.FileName = PluginFile("testfilters");
  info.EntryPoint = "Identity";
  EXPECT_FALSE(host.LoadPlugin(info));
  lf::TBitmap32 bmp(4, 4);
  host.Bitmap = &bmp;
  host.OriginalBitmap.Assign(bmp);
  try {
    host.Execute();
    ADD_FAILURE() << "no error";
  } catch (const lf::EFilterHostError& e) {
    EXPECT_NE(std::string(e.what()).find("could not be started"), std::string::npos) << e.what();
  }
}

}  // namespace
