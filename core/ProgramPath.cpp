/*
 * Builds a sibling program's path from the link the kernel keeps to the running executable.
 */
#include "core/ProgramPath.h"

#include <climits>
#include <unistd.h>

namespace qv2 {

std::string companionProgramPath(const char* name)
{
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink cuts silently and adds no terminator, so a full buffer counts as failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return name;
    const std::string self(buffer, static_cast<std::size_t>(length));
    const std::size_t slash = self.rfind('/');
    if (slash == std::string::npos)
        return name;
    return self.substr(0, slash + 1) + name;
}

} // namespace qv2
