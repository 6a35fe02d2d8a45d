#pragma once
// A file written through a temporary file in the same folder. The
// temporary file is created exclusively (so no other file is ever
// overwritten by it) and renamed over the target only on Commit, which is
// atomic within one folder: a failed or abandoned save leaves the old file
// as it was and no temporary file behind. A target that is a symbolic
// link is resolved first: the link stays and the file it names is replaced.

#include <string>

#include "imagemodel/iestreams.h"
#include "platform/stream.h"

class TIESafeFileStream : public THandleStream {
 public:
  // Creates the temporary file beside `target`; throws EFCreateError
  // ("Cannot create file "<target>". <system text>") when it cannot.
  explicit TIESafeFileStream(const std::string& target);
  // Removes the temporary file unless Commit succeeded.
  ~TIESafeFileStream() override;

  // Flushes the data to disk and renames the temporary file over the
  // target (keeping the old file's permissions). False when any step
  // fails; the temporary file is then removed and the target untouched.
  bool Commit();
  // Why Commit failed, in the system's words in lower case ("is a
  // directory"); empty while it has not.
  const std::string& CommitError() const { return commitError_; }

 private:
  std::string target_;
  std::string tempName_;
  bool committed_ = false;
  std::string commitError_;
};
