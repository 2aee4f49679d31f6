#pragma once
// What a download knows of the record the player watches: where its captions go, and how
// many bytes the downloads will fetch.

#include <cstdint>
#include <string>

namespace vxr::transfer {

// The status text, shown alone or with the progress of the bar. The owner of the shared
// record implements it, so that downloads need nothing else of that record.
class StatusBoard {
  public:
    virtual void set_status(std::string text) = 0;
    virtual void set_status(std::string text, float progress) = 0;
    // One file's part of the bytes the downloads fetch moved from `was` to `now`: a patch
    // fetches less than the file, one that gives way then fetches the file as well.
    virtual void download_share_changed(std::uint64_t was, std::uint64_t now) = 0;

  protected:
    StatusBoard() = default;
    StatusBoard(const StatusBoard&) = default;
    StatusBoard& operator=(const StatusBoard&) = default;
    ~StatusBoard() = default;
};

} // namespace vxr::transfer
