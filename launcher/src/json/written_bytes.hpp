#pragma once
// The bytes of the canonical form as they are written, and the block moves that put an
// object's members in order where they stand.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace vxr::json {

// The canonical bytes as they are written, into room taken once for all of them. Running out
// of memory here does not stop the reading: the reader's own errors come first, and only then
// is the failure to write told.
class WrittenBytes {
  public:
    explicit WrittenBytes(std::size_t expected) {
        (void)grow(expected);
    } // failure is kept in failed_

    void append(std::string_view s) {
        if (room() < s.size()) [[unlikely]] {
            if (!grow(s.size()))
                return;
        }
        std::memcpy(bytes_.data() + size_, s.data(), s.size());
        size_ += s.size();
    }
    void push(char c) {
        if (room() == 0) [[unlikely]] {
            if (!grow(1))
                return;
        }
        bytes_[size_++] = c;
    }
    std::size_t size() const { return size_; }
    std::string_view slice(std::size_t begin, std::size_t end) const {
        return std::string_view(bytes_).substr(begin, end - begin);
    }
    void truncate(std::size_t size) { size_ = std::min(size_, size); }
    char* data() { return bytes_.data(); }
    bool failed() const { return failed_; }
    void fail() {
        failed_ = true;
        size_ = 0;
        std::string().swap(bytes_);
    }
    std::string take() {
        bytes_.resize(size_);
        return std::move(bytes_);
    }

  private:
    std::string bytes_; // all of it is room; the first size_ bytes are written
    std::size_t size_ = 0;
    bool failed_ = false;

    std::size_t room() const { return bytes_.size() - size_; }

    bool grow(std::size_t more);
};

// std::rotate for bytes, by block copies: the shorter side is set aside, the longer moved
// over in one memmove. Moving the manifest's list of files past a short member this way costs
// one pass over it, and room for the short member only.
void rotate_bytes(char* first, char* middle, char* last);

} // namespace vxr::json
