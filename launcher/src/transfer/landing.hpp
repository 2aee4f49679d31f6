#pragma once
// Where a download's body lands before it is verified: the partial file beside the
// destination and the validator the server gave for what it holds, both reached without
// following links.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/durable_file.hpp"
#include "platform/http.hpp"
#include "transfer/digest.hpp"

namespace vxr::transfer {

// The validator that lets a later request ask for the rest of this very content: a strong
// ETag, else the modification date.
std::optional<std::string> validator_of(const std::vector<platform::Header>& headers);

// "bytes {first}-{last}/{size}" naming exactly the rest of the file after `offset`.
bool range_is_the_rest(const std::optional<std::string>& content_range, std::uint64_t offset,
                       std::uint64_t size);

// The errno of the call that just failed.
std::error_code last_error();

// The body's landing place. It outlives an attempt that broke off so that the next one can
// ask for the rest.
class Landing {
  public:
    Landing(const std::filesystem::path& root, const std::filesystem::path& relative,
            std::string_view hash);
    Landing(const Landing&) = delete;
    Landing& operator=(const Landing&) = delete;

    // Before a request: what an earlier attempt or run left, if its folder is already there.
    void look_for_earlier();
    // Once a response is to be written: the folders, then the partial file.
    std::error_code prepare_dir();
    // Without a part to continue, whatever sits under the partial file's name is in the
    // way: the name is ours, so a link, a FIFO or an empty folder there goes (never
    // followed). A folder that holds something stays: what is inside is not ours.
    std::error_code clear_the_way();
    // A new partial file, made here and now, so no one else holds it.
    std::error_code prepare_file();
    // Forgets what the file held: the body starts over.
    std::error_code start_over();
    // Continues after the `have()` bytes already there, whose hash seeds `sha`.
    std::error_code resume_into(Sha256& sha);
    void remember_validator(const std::optional<std::string>& validator);

    // Whether the next attempt may ask for the rest only.
    bool resumable(std::uint64_t size) const {
        return file_.valid() && have_ > 0 && have_ < size && !validator_.empty();
    }
    // Drops the partial file unless a later attempt can resume it.
    void settle(std::uint64_t size, std::uint64_t written) {
        have_ = written;
        if (!resumable(size))
            discard();
    }
    void discard();

    // The verified file takes the destination's place; a link there is replaced, not
    // followed, since rename works on names. `identity` is what the file is known by once
    // in place (left empty, matching nothing, when it cannot be read).
    std::error_code install(platform::FileIdentity& identity);

    int dir_fd() const { return dir_.get(); }
    const std::string& part_name() const { return part_; }

    int fd() const { return file_.get(); }
    std::uint64_t have() const { return have_; }
    const std::string& validator() const { return validator_; }

  private:
    std::string read_validator() const;
    void forget_validator();

    std::filesystem::path root_;
    std::filesystem::path relative_;
    std::string part_;
    std::string validator_name_;
    platform::Fd dir_;
    std::string leaf_;
    platform::Fd file_;
    std::uint64_t have_ = 0;
    std::string validator_;
};

} // namespace vxr::transfer
