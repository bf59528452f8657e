// The main window as the self-update sees it. The main window implements it; tests record.
#pragma once

#include <functional>
#include <stop_token>

#include "platform/text.h"

namespace varnelo {

class UpdateWindow {
  public:
    virtual ~UpdateWindow() = default;
    // Shows `caption` (code page 936) as the window's title.
    virtual void SetCaption(const Text& caption) = 0;
    // Asks the window to close. The close takes effect once the handler that is running returns,
    // and ends the program.
    virtual void Close() = 0;
    // Runs `work` away from the window's thread and returns once it has returned; meanwhile the
    // window handles its events (it repaints, moves and can be closed). The token handed to
    // `work` is stopped when the window is closed or the program is told to end; `work` should
    // then return soon. Must not close or destroy the window on its own.
    virtual void WaitFor(const std::function<void(std::stop_token)>& work) = 0;
    // True once the window is closing (closed by the user, or the program told to end): what is
    // left of the update is not to be done.
    virtual bool Closing() const = 0;
};

}  // namespace varnelo
