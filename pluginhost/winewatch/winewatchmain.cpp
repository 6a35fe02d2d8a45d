// lumaforge-winewatch PREFIX SESSION: the watcher of a Wine session the
// editor starts for its plug-in helper (pluginhost/winewatch.h starts it).
//
// Wine's processes leave the editor's process tree, and a parent-death
// signal on the loader would end the loader alone: whatever ends the
// session when the editor is killed must be another process. This one
// reads its standard input, a pipe only the editor writes to:
//   "helper PID"  the editor started its helper (the Wine loader) as PID;
//   "end"         the session is to end now (a start cancelled or failed):
//                 it is ended, and "ended" written to standard output.
// When the input closes, the editor has ended (or let the session go): the
// session is ended, and the watcher exits.
//
// It runs in a session of its own, so that the signals of the editor's
// terminal or process group (Ctrl+C, a closed terminal) do not end it
// before the session it watches; SIGTERM ends the session and the watcher.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pluginhost/winewatch/winesession.h"

namespace {

volatile sig_atomic_t gTerminated = 0;

void OnTerminate(int) { gTerminated = 1; }

void Say(const char* text) {
  const std::string line = std::string(text) + "\n";
  (void)!write(1, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !*argv[1] || !*argv[2]) {
    std::fprintf(stderr, "usage: lumaforge-winewatch PREFIX SESSION\n");
    return 2;
  }
  const std::string prefix = argv[1], session = argv[2];
  setsid();
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction terminate {};
  terminate.sa_handler = OnTerminate;  // no SA_RESTART: the wait below is woken
  sigaction(SIGTERM, &terminate, nullptr);

  std::vector<int> helpers;
  std::string pending;
  auto end = [&] {
    lf::EndWineSession(prefix, session, helpers);
    helpers.clear();
  };
  while (!gTerminated) {
    pollfd input{0, POLLIN, 0};
    if (poll(&input, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[256];
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    pending.append(buffer, size_t(n));
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (line.rfind("helper ", 0) == 0) {
        const int pid = std::atoi(line.c_str() + 7);
        if (pid > 0) helpers.push_back(pid);
      } else if (line == "end") {
        end();
        Say("ended");
      }
    }
  }
  end();
  return 0;
}
