#pragma once
// A file's whole content as the tests compare it; empty when the file cannot be read, so a
// missing file fails the comparison rather than the test run.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vxr::test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace vxr::test
