#pragma once
// How the editor starts its plug-in helper when the filter host is given
// no command of its own.

#include <string>
#include <vector>

namespace lf {

// LUMAFORGE_PLUGIN_HELPER when set, else the helper beside the program (as
// installed), else the one in the build (for test programs, which do not
// live beside it); a Windows helper is run by wine.
std::vector<std::string> DefaultHelperCommand();

}  // namespace lf
