#pragma once
// The debug log: time-stamped trace lines appended to a file that an
// embedding program names. Off unless DebugLogFileName is set.

#include <string>
#include <string_view>

// The log's file name; empty (the default) turns the log off. Set it at
// start-up, before other threads log.
inline std::string DebugLogFileName;

// Appends "<YYYY-MM-DD> <HH:MM:SS> : <msg>" and a line end to the file
// named by DebugLogFileName, creating the file when it is missing. Does
// nothing when the name is empty. Safe to call from several threads (each
// line is written whole by one system call, so lines of concurrent callers
// and processes never interleave) and never throws: a log that cannot be
// written is skipped.
void DebugLog(std::string_view msg) noexcept;
