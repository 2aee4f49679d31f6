/*
 * Moves a body from the receiving thread to a hash and a file through a ring of reused blocks.
 * push fills a block and publishes it when more bytes follow; two consumer threads then work
 * through the published blocks, each at its own pace. The counters in flow_ decide who may touch a
 * block, so its contents are read and written without the lock. finish must be called to learn
 * whether the last bytes were written, as the destructor drops that error.
 */
#include "transfer/body_pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace vxr::transfer {

namespace {

// A write may take only part of the bytes, so it goes on from where the last one stopped; a signal
// that interrupts it is no failure.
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

// The lower bound keeps a block from having no room when `expected` is 0. With 10 expected, blocks
// hold 10 bytes and the threads start at the eleventh; with 1,000,000 they hold 262,144.
BodyPipeline::BodyPipeline(int fd, Sha256& sha, std::uint64_t expected)
    : fd_(fd), sha_(sha),
      block_bytes_(static_cast<std::size_t>(std::clamp<std::uint64_t>(expected, 1, kBlockBytes))) {}

// The threads leave their loop only once `closing` is set, so joining them without finish would
// hang.
BodyPipeline::~BodyPipeline() {
    (void)finish();
}

std::size_t BodyPipeline::Flow::slowest() const {
    return std::min(hashed, written);
}

std::error_code BodyPipeline::error() const {
    return flow_.read([](const Flow& flow) { return flow.error; });
}

void BodyPipeline::start_threads() {
    hasher_ = std::jthread([this] { consume(Stage::Hash); });
    writer_ = std::jthread([this] { consume(Stage::Write); });
}

// Each thread takes the published blocks in order; the block stays until both are done.
void BodyPipeline::consume(Stage stage) {
    // Picks the counter this thread advances, so one loop serves both stages.
    std::size_t Flow::*const done = stage == Stage::Hash ? &Flow::hashed : &Flow::written;
    struct Next {
        std::size_t index = 0;
        bool skip = false;
    };
    for (;;) {
        const std::optional<Next> next = flow_.when(
            [&](const Flow& flow) { return flow.*done < flow.published || flow.closing; },
            [&](const Flow& flow) -> std::optional<Next> {
                // Looks at the counter and not at `closing`, so blocks published before closing
                // are still consumed.
                if (flow.*done == flow.published)
                    return std::nullopt;
                // After a write error the writer still takes and counts blocks without writing
                // them; if it stopped counting, push could wait forever for a free one.
                return Next{flow.*done % kBlocks, stage == Stage::Write && flow.error};
            });
        if (!next)
            return;
        const char* data = blocks_[next->index].get();
        const std::size_t size = sizes_[next->index];
        std::error_code ec;
        if (stage == Stage::Hash)
            sha_.update(data, size);
        else if (!next->skip)
            ec = write_all(fd_, data, size);
        flow_.change([&](Flow& flow) {
            if (ec && !flow.error)
                flow.error = ec;
            // Counted only after the block was used, since this is what lets push overwrite it.
            ++(flow.*done);
        });
    }
}

void BodyPipeline::publish() {
    flow_.change([&](Flow& flow) {
        // Stored under the same lock as the new count, so a consumer that sees the block also sees
        // its size. The sixth block (published is 5) lies in slot 1.
        sizes_[flow.published % kBlocks] = fill_;
        ++flow.published;
    });
    fill_ = 0;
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
        const std::error_code failed = flow_.with_lock([&](platform::Guarded<Flow>::Locked& flow) {
            if (flow->error)
                return flow->error;
            // A block is refilled only once both threads are done with it.
            if (fill_ == 0)
                flow.wait([](const Flow& now) { return now.published - now.slowest() < kBlocks; });
            slot = flow->published % kBlocks;
            return std::error_code();
        });
        if (failed)
            return failed;
        // Blocks are allocated on first use, so a small body costs one.
        if (!blocks_[slot])
            blocks_[slot] = std::make_unique_for_overwrite<char[]>(block_bytes_);
        const std::size_t n = std::min(piece.size(), block_bytes_ - fill_);
        std::memcpy(blocks_[slot].get() + fill_, piece.data(), n);
        fill_ += n;
        piece.remove_prefix(n);
    }
    return error();
}

std::error_code BodyPipeline::finish() {
    // Also true after an earlier finish joined the threads; fill_ is then 0 and only the error is
    // returned.
    if (!hasher_.joinable()) {
        // Nothing was handed over: the one block left is the caller's to finish.
        if (fill_ > 0) {
            const std::size_t slot =
                flow_.read([](const Flow& flow) { return flow.published % kBlocks; });
            const char* data = blocks_[slot].get();
            sha_.update(data, fill_);
            if (!error()) {
                const std::error_code written = write_all(fd_, data, fill_);
                // No thread runs, so nobody waits.
                flow_.change_quietly([&](Flow& flow) { flow.error = written; });
            }
            fill_ = 0;
        }
        return error();
    }
    if (fill_ > 0)
        publish();
    // Comes after the last publish: a consumer that saw `closing` with nothing left would already
    // have ended and missed that block.
    flow_.change([](Flow& flow) { flow.closing = true; });
    hasher_.join();
    writer_.join();
    return error();
}

} // namespace vxr::transfer
