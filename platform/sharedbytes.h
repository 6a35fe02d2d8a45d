#pragma once
// Bytes that this program reads once and the worker reads too (a
// metafile's records): they are read straight into a memory file without
// a name, which the worker maps by its descriptor, so that they exist
// once, in the file, whichever process looks at them.
//
// The file is sealed at its size when it is made, and against any write
// but through the maker's own mapping: the worker maps it to read only and
// can neither change what the maker checked nor cut the file short under
// the maker's mapping. The maker may write it over for the next bytes
// (SetSize tells how many are in use).

#include <cstdint>
#include <string>

namespace lf {

class TSharedBytes {
 public:
  TSharedBytes() = default;
  ~TSharedBytes();
  TSharedBytes(const TSharedBytes&) = delete;
  TSharedBytes& operator=(const TSharedBytes&) = delete;

  // Makes and maps a file of `capacity` bytes to write into; its pages are
  // brought in as they are first written. False with why in `error`.
  bool Create(uint64_t capacity, std::string& error);
  // Maps the first `size` bytes of a file another process made and handed
  // over (it must be sealed against shrinking and hold them) to read; the
  // descriptor stays the caller's. False with why in `error`.
  bool MapToRead(int fd, uint64_t size, std::string& error);
  // Reads the first `size` bytes of `whole` (a file mapped to read, at
  // least that long, which must outlive this) without a mapping of its own.
  bool ViewOf(const TSharedBytes& whole, uint64_t size, std::string& error);

  // The bytes in use, from the start of the file: all the mapped bytes of a
  // file mapped to read; those the maker sets (at most Capacity()).
  const uint8_t* Data() const { return base_; }
  uint64_t Size() const { return size_; }
  void SetSize(uint64_t size) { size_ = size < capacity_ ? size : capacity_; }
  uint64_t Capacity() const { return capacity_; }
  // Where the maker writes; null in a file mapped to read.
  uint8_t* WritableData() const { return fd_ >= 0 ? base_ : nullptr; }
  // The maker's descriptor, to hand over (-1 in a file mapped to read).
  int Fd() const { return fd_; }

  // Lets this process's pages of the mapping go: the bytes stay in the
  // file, and are mapped again as they are next read.
  void Release();

 private:
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t size_ = 0;
  // Whether base_ is this object's own mapping (not a view of another's).
  bool mapped_ = true;
};

}  // namespace lf
