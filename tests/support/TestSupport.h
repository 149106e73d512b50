// Helpers shared by the tests.
#pragma once

#include <string>

namespace qv2::test {

// Runs a shell command; its standard output, and the exit status in status.
std::string run(const std::string& command, int* status = nullptr);
// A fresh directory under /tmp, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
// Whole file as text ("" when unreadable).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

} // namespace qv2::test
