// What a symbolic link to a file should hold so that it resolves from where the link
// stands: a relative target is read from the link's own directory, not from the working
// directory the paths were written against.
#pragma once

#include <string>

namespace qv2 {

// The file's name when the link and the file lie in one directory; otherwise the file's
// absolute path (the working directory joined to a relative one).
std::string symlinkTarget(const std::string& file, const std::string& link);

} // namespace qv2
