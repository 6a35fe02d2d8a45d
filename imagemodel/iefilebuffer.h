#pragma once
// The temporary-file store behind image buffers that exceed their memory
// threshold: a private, already-unlinked file whose ranges are handed out
// as ordinary memory blocks ("views") and written back when released.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagemodel/iedefs.h"
#include "platform/stream.h"

// A read-write file stream over a temporary file that nobody else can see:
// created with O_EXCL and mode 0600 (never through a link) and unlinked at
// once, so the system removes it when the handle closes, also after a crash.
class TIETemporaryFileStream : public THandleStream {
 public:
  // Throws std::runtime_error "Unable to create " + name when the file
  // cannot be created.
  explicit TIETemporaryFileStream(const std::string& fileName);
  // Reserves `size` bytes on disk (so that a full disk shows here and not
  // as a failed write later). False on failure.
  bool Reserve(int64_t size);
  // Reads up to `count` bytes at `position`; bytes past the end of the file
  // read as zeros. False on an I/O error.
  bool ReadAt(int64_t position, void* buffer, int64_t count) const;
  // Writes all `count` bytes at `position`; false when not all were written.
  bool WriteAt(int64_t position, const void* buffer, int64_t count);
};

struct TIEFileView {
  int64_t Position = 0;
  int64_t Size = 0;
  uint8_t* Block = nullptr;
  TIEAccess Access = 0;
};

class TIEFileBuffer {
 public:
  TIEFileBuffer() = default;
  ~TIEFileBuffer();
  TIEFileBuffer(const TIEFileBuffer&) = delete;
  TIEFileBuffer& operator=(const TIEFileBuffer&) = delete;

  bool IsAllocated() const { return Stream != nullptr; }
  // Creates the file in TempDirectory (or the system's temporary folder)
  // and reserves `size` bytes. False, with no file, when either fails.
  bool AllocateFile(const std::string& prefix, int64_t size);
  bool SetSize(int64_t size);
  // A new block of `size` bytes holding the range; filled from the file
  // under ieaRead. nullptr when the block cannot be allocated. A failed
  // read leaves zeros in the block and sets Failed.
  uint8_t* Map(TIEAccess access, int64_t position, int64_t size);
  // Releases a block from Map, writing it back under ieaWrite. A failed
  // write sets Failed. Blocks that are not current views are ignored.
  void Unmap(uint8_t* block);
  void UnmapAll();
  int32_t IndexOfView(const uint8_t* block) const;
  // Copies `size` bytes at `position` of this file to the same place of
  // dest's file in 1 MiB blocks. False when a read or write failed.
  bool CopyTo(TIEFileBuffer& dest, int64_t position, int64_t size);
  void Close();

  std::unique_ptr<TIETemporaryFileStream> Stream;
  std::string FileName;
  std::vector<TIEFileView> Views;
  // Sticky: a read or write of the file failed since it was created.
  bool Failed = false;
};

// Directory + prefix + "-" + eight upper-case hex digits + ".tmp", a name
// that does not exist yet. Directory must end in a path separator.
void UniqueTempFileName(const std::string& prefix, const std::string& directory, std::string& name);
// A unique "ietemp" name in TempDirectory or the system's temporary folder.
void IETempFileName(std::string& name);
// TempDirectory, or the system's temporary folder, ending in a separator.
std::string IETempDirectory();
