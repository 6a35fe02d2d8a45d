#include "platform/programmodule.h"

#include <dlfcn.h>

#include "platform/programfile.h"

void* LoadProgramModule(const char* fileName, const char* buildPath, const char* entry, std::string& error) {
  const std::string path = ProgramFile(fileName, buildPath);
  // Its own libraries are looked up in it first; nothing of it is seen by
  // the modules loaded after it.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    error = why ? why : path + " could not be loaded";
    return nullptr;
  }
  void* function = dlsym(handle, entry);
  if (!function) error = path + " is not a module of Lumaforge (it has no " + entry + ")";
  return function;
}
