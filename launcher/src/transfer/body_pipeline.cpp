#include "transfer/body_pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vxr::transfer {

namespace {

std::error_code write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {errno, std::generic_category()};
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace

BodyPipeline::BodyPipeline(int fd, Sha256& sha, std::uint64_t expected)
    : fd_(fd), sha_(sha),
      block_bytes_(static_cast<std::size_t>(std::clamp<std::uint64_t>(expected, 1, kBlockBytes))) {}

BodyPipeline::~BodyPipeline() {
    (void)finish();
}

std::size_t BodyPipeline::slowest() const {
    return std::min(hashed_, written_);
}

void BodyPipeline::start_threads() {
    hasher_ = std::jthread([this] { consume(Stage::Hash); });
    writer_ = std::jthread([this] { consume(Stage::Write); });
}

// Each thread takes the published blocks in order; the block stays until both are done.
void BodyPipeline::consume(Stage stage) {
    std::size_t& done = stage == Stage::Hash ? hashed_ : written_;
    for (;;) {
        std::size_t index = 0;
        bool skip = false;
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [&] { return done < published_ || closing_; });
            if (done == published_)
                return;
            index = done % kBlocks;
            skip = stage == Stage::Write && error_;
        }
        const char* data = blocks_[index].get();
        const std::size_t size = sizes_[index];
        std::error_code ec;
        if (stage == Stage::Hash)
            sha_.update(data, size);
        else if (!skip)
            ec = write_all(fd_, data, size);
        {
            std::lock_guard guard(lock_);
            if (ec && !error_)
                error_ = ec;
            ++done;
        }
        changed_.notify_all();
    }
}

void BodyPipeline::publish() {
    {
        std::lock_guard guard(lock_);
        sizes_[published_ % kBlocks] = fill_;
        ++published_;
    }
    fill_ = 0;
    changed_.notify_all();
}

std::error_code BodyPipeline::push(std::string_view piece) {
    while (!piece.empty()) {
        // A full block is handed over only once more bytes come, so that a body of one block
        // never starts the threads.
        if (fill_ == block_bytes_) {
            if (!hasher_.joinable())
                start_threads();
            publish();
        }
        std::size_t slot = 0;
        {
            std::unique_lock guard(lock_);
            if (error_)
                return error_;
            // A block is refilled only once both threads are done with it.
            if (fill_ == 0)
                changed_.wait(guard, [&] { return published_ - slowest() < kBlocks; });
            slot = published_ % kBlocks;
        }
        if (!blocks_[slot])
            blocks_[slot] = std::make_unique_for_overwrite<char[]>(block_bytes_);
        const std::size_t n = std::min(piece.size(), block_bytes_ - fill_);
        std::memcpy(blocks_[slot].get() + fill_, piece.data(), n);
        fill_ += n;
        piece.remove_prefix(n);
    }
    std::lock_guard guard(lock_);
    return error_;
}

std::error_code BodyPipeline::finish() {
    if (!hasher_.joinable()) {
        // Nothing was handed over: the one block left is the caller's to finish.
        if (fill_ > 0) {
            const char* data = blocks_[published_ % kBlocks].get();
            sha_.update(data, fill_);
            if (!error_)
                error_ = write_all(fd_, data, fill_);
            fill_ = 0;
        }
        return error_;
    }
    if (fill_ > 0)
        publish();
    {
        std::lock_guard guard(lock_);
        closing_ = true;
    }
    changed_.notify_all();
    hasher_.join();
    writer_.join();
    return error_;
}

} // namespace vxr::transfer
