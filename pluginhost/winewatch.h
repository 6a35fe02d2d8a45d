#pragma once
// The editor's end of the watcher of a Wine session (the program
// lumaforge-winewatch, pluginhost/winewatch/): it ends the session the
// editor started for its plug-in helper when the editor ends, however it
// ends (SIGKILL included), and when the editor asks (a start cancelled or
// given up), in every phase of Wine's start, the making of a new prefix
// among them. The watcher runs beside the editor as long as this object
// lasts; the loader is given Environment() so that every process of the
// session (Wine's own daemons too) carries the session's name.

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

namespace lf {

class TWineWatch {
 public:
  TWineWatch() = default;
  // The session ends: its end is waited for (a moment), and the watcher goes.
  ~TWineWatch();
  TWineWatch(const TWineWatch&) = delete;
  TWineWatch& operator=(const TWineWatch&) = delete;

  // Starts the watcher of a new session in `prefix` (a plain path, as Wine
  // is given it). False, with why, when it cannot be started.
  bool Start(const std::string& prefix, std::string& error);
  // Started and not ended since.
  bool Running();
  const std::string& Prefix() const { return prefix_; }
  // The variable the Wine loader is started with.
  std::pair<std::string, std::string> Environment() const;
  // The helper (the Wine loader) was started as `pid`: it goes first.
  void Helper(pid_t pid);
  // Asks for the end of the session now (the helper, then Wine's processes
  // of the session), without waiting for it.
  void EndSession();
  // Waits until the ends asked for are done, up to `timeoutMs`, calling
  // `onWait` about every 20 ms; true when they are (or no watcher runs).
  bool WaitForEnd(int timeoutMs, const std::function<void()>& onWait = {});

 private:
  void Close();

  pid_t pid_ = -1;
  int toWatch_ = -1, fromWatch_ = -1;
  int endsAsked_ = 0;
  std::string prefix_, session_, replies_;
};

// The watcher program: beside this program (as installed), else the build's.
std::string DefaultWineWatchProgram();

}  // namespace lf
