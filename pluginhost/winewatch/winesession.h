#pragma once
// The Wine session the editor starts for its plug-in helper, and its end.
//
// Wine's own processes (wineserver, wineboot, services.exe, explorer.exe...)
// leave the tree of the process that started them: they are found by their
// environment instead, where each carries WINEPREFIX and every variable the
// loader was started with. The editor gives the loader a session name of
// its own (kWineSessionVariable), so that a session can be told from one
// of another program (the user's own Wine programs in the same prefix) or
// of another editor. The watcher of a session (`lumaforge-winewatch`)
// carries its name in kWineWatchVariable, so that a session whose watcher
// is gone is known to have no owner left.

#include <set>
#include <string>
#include <vector>

namespace lf {

inline constexpr const char* kWineSessionVariable = "LUMAFORGE_WINE_SESSION";
inline constexpr const char* kWineWatchVariable = "LUMAFORGE_WINE_WATCH";

struct TWineProcess {
  int Pid = 0;
  // The session it belongs to ("" for one the editor did not start).
  std::string Session;
  // The prefix's wineserver, which holds its registry until it ends.
  bool Server = false;
};

// The processes of this user whose environment holds WINEPREFIX=prefix:
// never this process, nor a watcher (neither is Wine's). `watched`, when
// given, gets the names of the sessions whose watcher runs. `procDir` is the
// proc file system.
std::vector<TWineProcess> WineProcesses(const std::string& prefix, std::set<std::string>* watched = nullptr,
                                        const std::string& procDir = "/proc");

// How EndWineSession went.
enum class TSessionEnd {
  Ended,         // no process of the session is left
  LeftToOthers,  // the prefix is in use by others: only the helpers were ended
  StillRunning,  // some would not go (a process the system cannot end)
};

// Ends the Wine session `session` of `prefix`: the helpers first (process
// ids the editor started, ended only while they still carry the session),
// then, unless a process of the prefix that is not ours is running (the
// user's own Wine program, or another editor's session whose watcher
// runs), every process of the session and of sessions whose watcher is
// gone. The wineserver is asked to end (it writes the prefix's registry
// first) and ended after `serverGraceMs` if it has not; every other
// process is ended at once. Waits until none is left, up to `giveUpMs`.
TSessionEnd EndWineSession(const std::string& prefix, const std::string& session, const std::vector<int>& helpers,
                           int serverGraceMs = 1500, int giveUpMs = 10000);

}  // namespace lf
