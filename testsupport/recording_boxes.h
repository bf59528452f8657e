// A recording stand-in for the program's message boxes: keeps every request and answers Ok.
#pragma once

#include <vector>

#include "platform/message_box.h"

namespace varnelo::testsupport {

class RecordingBoxes : public MessageBoxes {
  public:
    MessageAnswer Show(const MessageBoxRequest& request) override {
        shown.push_back(request);
        return MessageAnswer::Ok;
    }
    std::vector<MessageBoxRequest> shown;
};

}  // namespace varnelo::testsupport
