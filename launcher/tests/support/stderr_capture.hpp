#pragma once
// Points file descriptor 2 at a file for its lifetime, so tests can read the exact lines the
// code wrote. When the running test has failed, what was captured is echoed to the real
// standard error on restore, so its output stays readable.

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/read_file.hpp"

namespace vxr::test {

class StderrCapture {
  public:
    StderrCapture() {
        char name[] = "/tmp/vxr-stderr-XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() {
        restore();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    void restore() {
        if (saved_ < 0)
            return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
        std::string captured = text();
        if (!captured.empty() && ::testing::Test::HasFailure())
            (void)!::write(STDERR_FILENO, captured.data(), captured.size());
    }
    std::string text() const { return read_file(path_); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

  private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

} // namespace vxr::test
