// Where the programs built together lie, for the commands they print.
#pragma once

#include <string>

namespace qv2 {

// The path of the program `name` in the directory of the running executable, where the
// three programs are built and installed together, so that a printed command runs from
// any directory; the bare name when that directory cannot be read.
std::string companionProgramPath(const char* name);

} // namespace qv2
