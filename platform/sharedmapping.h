#pragma once
// Memory this program shares with a process it runs. For the plug-in
// helper, which opens it by name under Wine: a file made with O_EXCL and
// mode 0600 in a memory file system, mapped by both sides, whose name lives
// only until the helper has opened it (Unlink), so nothing is left behind
// even when either side crashes. For the worker: a memory file with no name
// at all, handed over by its descriptor (Fd), which the worker maps (Map).
// The mapping lasts as long as the object.

#include <cstddef>
#include <cstdint>
#include <string>

namespace lf {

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
  // descriptor (Fd) stays open to be handed over.
  bool CreateUnnamed(uint64_t size, std::string& error);
  // Maps `size` bytes of the file behind a descriptor another process
  // handed over (the file must hold them); the descriptor stays the
  // caller's.
  bool Map(int fd, uint64_t size, bool writable, std::string& error);

  uint8_t* Base() const { return base_; }
  uint64_t Size() const { return size_; }
  // The name the file was made with (it may be removed already).
  const std::string& Path() const { return path_; }
  // The unnamed file's descriptor (-1 for the others).
  int Fd() const { return fd_; }

 private:
  // Sizes and maps the file behind `fd`.
  bool SizeAndMap(int fd, uint64_t size, std::string& error);

  std::string path_;
  int fd_ = -1;
  bool named_ = false;
  uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace lf
