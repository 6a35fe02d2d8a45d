#pragma once
// The editor's end of the plug-in helper: starts the helper program (under
// Wine, or the native test build), sends it messages and reads its replies.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pluginhost/helperprotocol.h"

namespace lf {

struct THelperMessage {
  uint32_t Type = 0;
  std::vector<uint8_t> Payload;
};

class THelperProcess {
 public:
  struct Config {
    std::vector<std::string> Argv;                         // program and arguments (searched in PATH)
    std::vector<std::pair<std::string, std::string>> Env;  // set on top of this process's environment
  };
  enum class Wait { Message, Timeout, Closed };

  THelperProcess() = default;
  ~THelperProcess();
  THelperProcess(const THelperProcess&) = delete;
  THelperProcess& operator=(const THelperProcess&) = delete;

  // Starts the program with its standard input, output and error on pipes.
  bool Start(const Config& config, std::string& error);
  bool Running() const { return pid_ > 0; }
  // Running, and not ended since (an ended helper is reaped).
  bool Alive();
  pid_t Pid() const { return pid_; }

  bool Send(uint32_t type, const helperproto::Writer& payload = helperproto::Writer());
  // Waits up to timeoutMs (negative: no limit) for one message.
  Wait Receive(THelperMessage& out, int timeoutMs);
  // Ends the helper at once (by its process id) and reaps it.
  void Kill();
  // After its output closed: waits up to timeoutMs for the helper to end,
  // reaps it and says how it ended ("exit code 1", "signal 11 (segmentation
  // fault)"); ends it and answers "" when it is still running then.
  std::string Reap(int timeoutMs);
  // Asks the helper to quit, and ends it when it does not within a moment.
  void Stop();
  // The end of what the helper (and whatever it started with the same
  // standard error, Wine's own programs among them) wrote to its standard
  // error: the last 4 KB read, read while it is waited for and once more
  // when it is reaped. All of it is passed on to this program's standard
  // error as it comes.
  const std::string& ErrorOutput() const { return errors_; }

 private:
  bool TakeMessage(THelperMessage& out);
  // Reads what the helper's standard error holds now, without waiting.
  void TakeErrors();
  void CloseAll();

  pid_t pid_ = -1;
  int toHelper_ = -1;
  int fromHelper_ = -1;
  int errorsFromHelper_ = -1;
  std::vector<uint8_t> inbox_;
  std::string errors_;
};

}  // namespace lf
