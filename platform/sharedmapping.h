#pragma once
// Memory this program shares with a process it runs. For the plug-in
// helper, which opens it by name under Wine: a file made with O_EXCL and
// mode 0600 in a memory file system, mapped by both sides, whose name lives
// only until the helper has opened it (Unlink), so nothing is left behind
// even when either side crashes. For the worker: a memory file with no name
// at all, handed over by its descriptor (Fd), which the worker maps too
// (MapForWriting). The mapping lasts as long as the object.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/uniquefd.h"

namespace lf {

// A memory file whose bytes the other process only reads once is written
// and read through the descriptor rather than mapped.
//
// A new memory file without a name holding a copy of `size` bytes; an
// empty descriptor, with why in `error`, when it cannot be made.
TUniqueFd MemoryFileOf(const void* bytes, size_t size, std::string& error);
// Reads the first `size` bytes of the file; false, with why in `error`,
// when it holds fewer.
bool ReadMemoryFile(int fd, void* bytes, size_t size, std::string& error);

class TSharedMapping {
 public:
  TSharedMapping() = default;
  ~TSharedMapping();
  TSharedMapping(const TSharedMapping&) = delete;
  TSharedMapping& operator=(const TSharedMapping&) = delete;

  // Creates, sizes and maps a new named file. On failure answers false and
  // says why in `error`.
  bool Create(uint64_t size, std::string& error);
  // Removes the file's name; the mapping stays.
  void Unlink();
  // Creates, sizes and maps a new memory file without a name, whose
  // descriptor (Fd) stays open to be handed over, sealed at its size (so
  // that the other process cannot cut it short under this one's mapping).
  // Its pages are brought in as they are first written.
  bool CreateUnnamed(uint64_t size, std::string& error);
  // Maps `size` bytes of the file behind a descriptor another process
  // handed over (the file must hold them) to write into; the descriptor
  // stays the caller's.
  bool MapForWriting(int fd, uint64_t size, std::string& error);
  // Brings in the pages of [offset, offset + size) in one call, as a first
  // write would one page at a time (false where the system cannot).
  bool Populate(uint64_t offset, uint64_t size);

  uint8_t* Base() const { return base_; }
  uint64_t Size() const { return size_; }
  // The name the file was made with (it may be removed already).
  const std::string& Path() const { return path_; }
  // The unnamed file's descriptor (-1 for the others).
  int Fd() const { return fd_; }

 private:
  // Sizes and maps the file behind `fd`, its pages brought in at once
  // when `populate` says so.
  bool SizeAndMap(int fd, uint64_t size, bool populate, std::string& error);

  std::string path_;
  int fd_ = -1;
  bool named_ = false;
  uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace lf
