#pragma once
// The one thing a download knows of the record the player watches: where its captions go.

#include <string>

namespace vxr::transfer {

// The status text, shown alone or with the progress of the bar. The owner of the shared
// record implements it, so that downloads need nothing else of that record.
class StatusBoard {
  public:
    virtual void set_status(std::string text) = 0;
    virtual void set_status(std::string text, float progress) = 0;

  protected:
    StatusBoard() = default;
    StatusBoard(const StatusBoard&) = default;
    StatusBoard& operator=(const StatusBoard&) = default;
    ~StatusBoard() = default;
};

} // namespace vxr::transfer
