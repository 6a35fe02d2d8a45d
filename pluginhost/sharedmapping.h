#pragma once
// The memory the editor shares with the plug-in helper: a file made with
// O_EXCL and mode 0600 in a memory file system, mapped by both sides. Its
// name lives only until the helper has opened it (Unlink), so nothing is
// left behind even when either side crashes; the mapping itself lasts as
// long as the helper.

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

  // Creates, sizes and maps a new file. On failure answers false and says
  // why in `error`.
  bool Create(uint64_t size, std::string& error);
  // Removes the file's name; the mapping stays.
  void Unlink();

  uint8_t* Base() const { return base_; }
  uint64_t Size() const { return size_; }
  // The name the file was made with (it may be removed already).
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool named_ = false;
  uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace lf
