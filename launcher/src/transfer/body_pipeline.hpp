#pragma once
// A body on its way to the disk: received, hashed and written at the same time. Receiving
// hands the bytes over in blocks; one thread hashes them and another writes them to the
// partial file, so a large file costs the slowest of the three, not their sum. A small
// body (one block or less) is hashed and written by the caller, without threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/guarded.hpp"
#include "transfer/digest.hpp"

namespace vxr::transfer {

class BodyPipeline {
  public:
    // Bytes go to `fd` at its current position and into `sha`, which may already hold what
    // the file held before. `expected` is how many bytes the body should have: a smaller
    // body gets a block of its own size.
    BodyPipeline(int fd, Sha256& sha, std::uint64_t expected);
    BodyPipeline(const BodyPipeline&) = delete;
    BodyPipeline& operator=(const BodyPipeline&) = delete;
    ~BodyPipeline();

    // Takes the next piece. The error is the first write error seen so far: once there is
    // one, nothing more is written.
    std::error_code push(std::string_view piece);
    // Hashes and writes what is still held, and waits for both: afterwards `sha` and the
    // file hold every byte pushed (unless a write failed, which is returned).
    std::error_code finish();

  private:
    // Four blocks of 256 KiB in flight at most: enough to keep both threads busy, and a
    // bounded cost per download however large the file.
    static constexpr std::size_t kBlockBytes = std::size_t{256} * 1024;
    static constexpr std::size_t kBlocks = 4;

    enum class Stage { Hash, Write };
    // Where the blocks are: the counters hand each block between the threads, so the blocks
    // themselves are used outside the lock.
    struct Flow {
        std::size_t published = 0; // blocks handed to the threads
        std::size_t hashed = 0;
        std::size_t written = 0;
        bool closing = false;
        std::error_code error;

        std::size_t slowest() const; // blocks fully consumed by both threads
    };
    void start_threads();
    void consume(Stage stage);
    void publish();
    std::error_code error() const;

    int fd_;
    Sha256& sha_;
    std::size_t block_bytes_;
    std::array<std::unique_ptr<char[]>, kBlocks> blocks_;
    std::array<std::size_t, kBlocks> sizes_{};
    std::size_t fill_ = 0; // bytes in the block being filled

    platform::Guarded<Flow> flow_;
    std::jthread hasher_;
    std::jthread writer_;
};

} // namespace vxr::transfer
