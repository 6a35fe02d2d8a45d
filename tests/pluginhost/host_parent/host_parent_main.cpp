// A program that stands for the editor while the plug-in helper starts, for
// the cases of an editor that ends in the middle of Wine's start:
//   pluginhost_host_parent PREFIX PLUGIN HELPER-COMMAND...
// starts the helper (HELPER-COMMAND, "wine" and the helper for Wine) in the
// Wine prefix PREFIX to load the plug-in's "Identity" filter, and waits for
// as long as the start takes. The test kills it meanwhile; a start that
// ends says how on standard output, and the program then waits to be
// killed all the same.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "pluginhost/psfilterhost.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: pluginhost_host_parent PREFIX PLUGIN HELPER-COMMAND...\n");
    return 2;
  }
  lf::TPSFilterHost host;
  host.WinePrefix = argv[1];
  host.HelperCommand.assign(argv + 3, argv + argc);
  host.HelperStallMs = 60 * 60 * 1000;
  lf::TPSPluginInfo info;
  info.FileName = argv[2];
  info.EntryPoint = "Identity";
  const bool loaded = host.LoadPlugin(info);
  std::printf("%s\n", loaded ? "started" : host.LoadError().c_str());
  std::fflush(stdout);
  for (;;) pause();
}
