#include "platform/childprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>

extern char** environ;

namespace lf {

namespace {

// The whole of a small file of the proc file system, read without streams
// (the worker's watch reads one every few milliseconds).
bool ReadSmallFile(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Read into the string itself, in as few reads as it has room for: a
  // worker's memory map is about 100 KB of text, which 1 KB reads took
  // half as long again to get.
  size_t used = 0;
  text.resize(4096);
  for (;;) {
    if (text.size() - used < 1024) text.resize(text.size() * 2);
    const ssize_t n = read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += size_t(n);
  }
  close(fd);
  text.resize(used);
  return !text.empty();
}

// The number after the blanks at `p`, and `p` past it.
bool NextNumber(const char*& p, const char* end, uint64_t& value) {
  while (p < end && *p == ' ') ++p;
  const auto [next, ec] = std::from_chars(p, end, value);
  if (ec != std::errc()) return false;
  p = next;
  return true;
}

}  // namespace

pid_t SpawnChild(const TChildProgram& program, std::string& error) {
  if (program.Argv.empty()) {
    error = "no program";
    return -1;
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, size_t(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : program.Env) env[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = program.Argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  // A descriptor that already has the child's number would keep its
  // close-on-exec flag through the copy onto itself: it is copied to
  // another number first.
  std::vector<int> copies;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int highest = 2;
  for (auto [from, to] : program.Fds) {
    if (from == to) {
      from = fcntl(from, F_DUPFD_CLOEXEC, 64);
      if (from >= 0) copies.push_back(from);
    }
    posix_spawn_file_actions_adddup2(&actions, from, to);
    if (to > highest) highest = to;
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
  // A thread of this program may block signals or a caller ignore some:
  // the child starts as a fresh program would.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : copies) close(fd);
  if (rc != 0) {
    error = "cannot start " + args[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

std::string SignalText(int signal) {
  std::string text = "signal " + std::to_string(signal);
  const char* name = sigdescr_np(signal);
  if (!name) return text;
  std::string phrase = name;
  // "Segmentation fault" as "segmentation fault"; "CPU time limit
  // exceeded" keeps its capitals.
  if (phrase.size() > 1 && phrase[0] >= 'A' && phrase[0] <= 'Z' && phrase[1] >= 'a' && phrase[1] <= 'z')
    phrase[0] = char(phrase[0] - 'A' + 'a');
  return text + " (" + phrase + ")";
}

std::string ExitStatusText(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return SignalText(WTERMSIG(status));
  return "status " + std::to_string(status);
}

void IgnoreBrokenPipes() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

bool ParseProcessStat(const std::string& text, TProcessStat& stat) {
  // The command name (field 2) is in parentheses and may hold blanks: the
  // fields are counted after its closing one. The state is field 3, the
  // group 5, the major faults 12, user and system time 14 and 15.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char* p = text.data() + close + 2;
  const char* const end = text.data() + text.size();
  stat.State = *p++;
  uint64_t values[13] = {};  // fields 4 to 15
  for (uint64_t& value : values)
    if (!NextNumber(p, end, value)) {
      // tty_nr and a few others may be negative in principle: taken as 0.
      while (p < end && *p == ' ') ++p;
      if (p == end || *p != '-') return false;
      ++p;
      if (!NextNumber(p, end, value)) return false;
      value = 0;
    }
  stat.Group = int(values[1]);
  stat.MajorFaults = values[8];
  stat.Ticks = values[10] + values[11];
  return true;
}

bool ReadProcessStat(int pid, TProcessStat& stat, const std::string& procDir) {
  std::string text;
  return pid > 0 && ReadSmallFile(procDir + "/" + std::to_string(pid) + "/stat", text) && ParseProcessStat(text, stat);
}

bool ProcessorTicks(int pid, uint64_t& ticks, const std::string& procDir) {
  TProcessStat stat;
  if (!ReadProcessStat(pid, stat, procDir)) return false;
  ticks = stat.Ticks;
  return true;
}

bool ParseProcessReads(const std::string& text, uint64_t& bytes) {
  // Lines of "name: value": rchar (bytes its reads returned, of any file)
  // and read_bytes (what was read from the disk for it, faults included).
  bytes = 0;
  int found = 0;
  for (const char* name : {"rchar: ", "read_bytes: "}) {
    const size_t at = text.find(name);
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) continue;
    const char* p = text.data() + at + std::strlen(name);
    uint64_t value = 0;
    if (NextNumber(p, text.data() + text.size(), value)) {
      bytes += value;
      ++found;
    }
  }
  return found > 0;
}

double ClockTicksPerSecond() {
  const long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? double(ticks) : 100.0;
}

bool ProcessorSeconds(int pid, double& seconds) {
  clockid_t clock{};
  timespec t{};
  if (pid <= 0 || clock_getcpuclockid(pid_t(pid), &clock) != 0 || clock_gettime(clock, &t) != 0) return false;
  seconds = double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  return true;
}

bool ParseProcessMemory(const std::string& text, int64_t& addressSpace, int64_t& resident, int64_t& ownResident) {
  const char* p = text.data();
  const char* const end = p + text.size();
  uint64_t pages = 0, residentPages = 0, sharedPages = 0;
  if (!NextNumber(p, end, pages) || !NextNumber(p, end, residentPages) || !NextNumber(p, end, sharedPages))
    return false;
  static const int64_t page = int64_t(sysconf(_SC_PAGESIZE));
  addressSpace = int64_t(pages) * page;
  resident = int64_t(residentPages) * page;
  ownResident = int64_t(residentPages - std::min(sharedPages, residentPages)) * page;
  return true;
}

bool ProcessMemory(int pid, int64_t& addressSpace, int64_t& resident) {
  std::string text;
  int64_t own = 0;
  return pid > 0 && ReadSmallFile("/proc/" + std::to_string(pid) + "/statm", text) &&
         ParseProcessMemory(text, addressSpace, resident, own);
}

bool ProcessOwnResident(int pid, int64_t& bytes) {
  std::string text;
  int64_t space = 0, resident = 0;
  return pid > 0 && ReadSmallFile("/proc/" + std::to_string(pid) + "/statm", text) &&
         ParseProcessMemory(text, space, resident, bytes);
}

int64_t UnmappedMemoryFileBytes(int pid, const std::vector<int>& fds, int64_t countUnreadUpTo) {
  struct TFile {
    unsigned Major, Minor;
    uint64_t Inode;
    int64_t Bytes;
  };
  const int64_t page = int64_t(sysconf(_SC_PAGESIZE));
  std::vector<TFile> files;
  for (const int fd : fds) {
    char link[64] = {};
    struct stat st {};
    if (readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1) < 0 ||
        std::strncmp(link, "/memfd:", 7) != 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
      continue;
    const TFile file{major(st.st_dev), minor(st.st_dev), uint64_t(st.st_ino),
                     (int64_t(st.st_size) + page - 1) / page * page};
    const auto same = [&](const TFile& f) {
      return f.Major == file.Major && f.Minor == file.Minor && f.Inode == file.Inode;
    };
    if (std::none_of(files.begin(), files.end(), same)) files.push_back(file);
  }
  int64_t whole = 0;
  for (const TFile& f : files) whole += f.Bytes;
  if (whole <= countUnreadUpTo) return whole;
  std::string maps;
  if (!files.empty() && ReadSmallFile("/proc/" + std::to_string(pid) + "/maps", maps)) {
    // Each line: start-end, permissions, offset, major:minor, inode, name.
    for (size_t at = 0; at < maps.size();) {
      const size_t eol = std::min(maps.find('\n', at), maps.size());
      const char* p = maps.data() + at;
      const char* const end = maps.data() + eol;
      at = eol + 1;
      for (int field = 0; field < 3 && p < end; ++field) {
        while (p < end && *p == ' ') ++p;
        while (p < end && *p != ' ') ++p;
      }
      while (p < end && *p == ' ') ++p;
      unsigned major = 0, minor = 0;
      uint64_t inode = 0;
      const auto a = std::from_chars(p, end, major, 16);
      if (a.ec != std::errc() || a.ptr == end || *a.ptr != ':') continue;
      const auto b = std::from_chars(a.ptr + 1, end, minor, 16);
      p = b.ptr;
      if (b.ec != std::errc() || !NextNumber(p, end, inode)) continue;
      for (TFile& f : files)
        if (f.Major == major && f.Minor == minor && f.Inode == inode) f.Bytes = 0;
    }
  }
  int64_t bytes = 0;
  for (const TFile& f : files) bytes += f.Bytes;
  return bytes;
}

TProcessFile::TProcessFile(int pid, const char* name) {
  if (pid > 0) fd_.Reset(open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
}

bool TProcessFile::Read(std::string& text) {
  if (!fd_) return false;
  // The files read here are a few hundred bytes: one read from the start,
  // which makes the system write them anew.
  text.resize(1024);
  ssize_t n = 0;
  while ((n = pread(fd_.Get(), text.data(), text.size(), 0)) < 0 && errno == EINTR) {
  }
  text.resize(n > 0 ? size_t(n) : 0);
  return n > 0;
}

std::vector<int> ChildProcesses() {
  std::vector<int> pids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != decltype(it)();
       it.increment(ec)) {
    std::string text;
    if (!ReadSmallFile((it->path() / "children").string(), text)) continue;
    const char* p = text.data();
    const char* const end = p + text.size();
    for (uint64_t pid = 0; NextNumber(p, end, pid);) pids.push_back(int(pid));
  }
  return pids;
}

}  // namespace lf
