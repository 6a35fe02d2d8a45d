// Lumaforge: start-up of the editor.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QApplication>

#include "app/dialogs/aboutform.h"
#include "app/mainform.h"
#include "imageio/ioinit.h"
#include "pluginhost/helpercommand.h"
#include "qtadapters/qtclipboard.h"
#include "qtadapters/qtguiqueue.h"
#include "qtadapters/qtmetafile.h"

namespace {

// Qt aborts with a terse message when no display can be opened; say plainly
// what is missing instead.
bool HasDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

}  // namespace

int main(int argc, char** argv) {
  // Where an installed (or moved) editor finds its plug-in helper, without
  // a display: prints the command that starts it and ends.
  if (argc == 2 && std::strcmp(argv[1], "--plugin-helper") == 0) {
    std::string command;
    for (const std::string& arg : lf::DefaultHelperCommand()) command += (command.empty() ? "" : " ") + arg;
    std::printf("%s\n", command.c_str());
    return 0;
  }
  if (!HasDisplay()) {
    std::fprintf(stderr,
                 "lumaforge: no display found. Lumaforge is a desktop program: run it in a "
                 "graphical session (DISPLAY or WAYLAND_DISPLAY must be set), or under "
                 "xvfb-run for a virtual display.\n");
    return 1;
  }
  ViruzIvIOInitialization();
  int result = 0;
  {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lumaforge"));
    InstallQtClipboard();
    InstallQtGuiQueue();
    InstallQtMetafilePlayer();
    TMainForm form;
    TAboutForm about(&form);  // created hidden, as at every start
    form.show();
    result = QApplication::exec();
    RemoveQtGuiQueue();
    RemoveQtClipboard();
  }
  ViruzIvIOFinalization();
  return result;
}
