#pragma once
// The file mode of the comparison scripts: a file loaded through the IO
// component, the writer's options set, and saved; 0 when both worked.

#include <functional>

#include "imageio/viruzivio.h"

inline int ConvertThroughIO(const char* from, const char* to, const std::function<void(TViruzIvIO&)>& configure) {
  TViruzIvIO io;
  io.LoadFromFile(from);
  if (io.Aborting) return 1;
  configure(io);
  io.SaveToFile(to);
  return io.Aborting ? 1 : 0;
}
