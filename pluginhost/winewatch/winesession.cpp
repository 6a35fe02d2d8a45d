#include "pluginhost/winewatch/winesession.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace lf {

namespace fs = std::filesystem;

namespace {

// The whole of a small file of the proc file system; false when it cannot
// be read (another user's environment, a process that ended).
bool ReadProcFile(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  close(fd);
  return true;
}

// What the environment of a process tells of it.
struct TEnvironment {
  bool InPrefix = false;
  bool Watch = false;
  std::string Session, Watched;
};

TEnvironment ReadEnvironment(const std::string& environ, const std::string& prefixEntry) {
  TEnvironment seen;
  const std::string session = std::string(kWineSessionVariable) + "=";
  const std::string watch = std::string(kWineWatchVariable) + "=";
  for (size_t at = 0; at < environ.size();) {
    const size_t end = std::min(environ.find('\0', at), environ.size());
    const std::string_view entry(environ.data() + at, end - at);
    at = end + 1;
    if (entry == prefixEntry) seen.InPrefix = true;
    if (entry.substr(0, session.size()) == session) seen.Session = entry.substr(session.size());
    if (entry.substr(0, watch.size()) == watch) {
      seen.Watch = true;
      seen.Watched = entry.substr(watch.size());
    }
  }
  return seen;
}

// The name a wineserver runs under: Debian's wineserver32 and wineserver64,
// Wine's own wineserver. A Windows program's name ends in ".exe".
bool IsServerName(const std::string& comm) {
  return comm == "wineserver" || comm == "wineserver32" || comm == "wineserver64";
}

// Whether the process still runs in `prefix` as part of `session`, read
// anew: a process id seen a moment ago may have been given to another
// process since.
bool StillOfSession(int pid, const std::string& prefix, const std::string& session) {
  std::string environ;
  if (!ReadProcFile("/proc/" + std::to_string(pid) + "/environ", environ)) return false;
  const TEnvironment seen = ReadEnvironment(environ, "WINEPREFIX=" + prefix);
  return seen.InPrefix && !seen.Watch && seen.Session == session;
}

// Sends `signal` to the process when it is still of the session. Through a
// descriptor of the process where the system has them, so that the check
// and the signal reach the same process.
void SignalIfStillOfSession(int pid, const std::string& prefix, const std::string& session, int signal) {
  const int process = int(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0 && errno != ENOSYS) return;  // gone
  if (StillOfSession(pid, prefix, session)) {
    if (process >= 0)
      syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0);
    else
      kill(pid, signal);
  }
  if (process >= 0) close(process);
}

}  // namespace

std::vector<TWineProcess> WineProcesses(const std::string& prefix, std::set<std::string>* watched,
                                        const std::string& procDir) {
  std::vector<TWineProcess> found;
  const std::string prefixEntry = "WINEPREFIX=" + prefix;
  const long self = long(getpid());
  const uid_t user = getuid();
  std::error_code ec;
  std::string environ, comm;
  for (const auto& process : fs::directory_iterator(procDir, ec)) {
    const std::string name = process.path().filename().string();
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (name.empty() || *end || pid <= 0 || pid == self) continue;
    // Another user's processes are never ours, whatever their environment
    // says (root can read it).
    struct stat st {};
    if (stat(process.path().c_str(), &st) != 0 || st.st_uid != user) continue;
    if (!ReadProcFile(process.path() / "environ", environ)) continue;
    const TEnvironment seen = ReadEnvironment(environ, prefixEntry);
    if (seen.Watch) {
      if (watched) watched->insert(seen.Watched);
      continue;
    }
    if (!seen.InPrefix) continue;
    TWineProcess wine;
    wine.Pid = int(pid);
    wine.Session = seen.Session;
    if (ReadProcFile(process.path() / "comm", comm)) {
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      wine.Server = IsServerName(comm);
    }
    found.push_back(std::move(wine));
  }
  return found;
}

TSessionEnd EndWineSession(const std::string& prefix, const std::string& session, const std::vector<int>& helpers,
                           int serverGraceMs, int giveUpMs) {
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  // The helper (and with it the plug-in's dialog) goes first, whatever
  // becomes of the rest.
  for (const int pid : helpers) SignalIfStillOfSession(pid, prefix, session, SIGKILL);

  std::set<std::string> watched;
  std::vector<TWineProcess> processes = WineProcesses(prefix, &watched);
  // A process of the prefix started by someone else (the user's own Wine
  // program, another editor's helper) shares the session's wineserver and
  // its services: they are left to Wine, which ends them when the last
  // program of the prefix ends.
  const auto othersUse = [&](const TWineProcess& p) {
    return p.Session.empty() || (p.Session != session && watched.count(p.Session));
  };
  if (std::any_of(processes.begin(), processes.end(), othersUse)) return TSessionEnd::LeftToOthers;

  std::set<int> asked;
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    bool left = false;
    for (const TWineProcess& p : processes) {
      // Ours, or of a session whose watcher is gone (an editor that ended
      // while another used the prefix left its session to it).
      if (p.Session.empty() || (p.Session != session && watched.count(p.Session))) continue;
      left = true;
      if (!p.Server || elapsed >= serverGraceMs)
        SignalIfStillOfSession(p.Pid, prefix, p.Session, SIGKILL);
      else if (asked.insert(p.Pid).second)
        SignalIfStillOfSession(p.Pid, prefix, p.Session, SIGTERM);  // it writes the registry and ends
    }
    if (!left) return TSessionEnd::Ended;
    if (elapsed >= giveUpMs) return TSessionEnd::StillRunning;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    watched.clear();
    processes = WineProcesses(prefix, &watched);
  }
}

}  // namespace lf
