#include "interceptor/names/dns_tcp_framing.h"

namespace varnelo::interceptor {

bool AppendDnsTcpFrame(std::span<const uint8_t> message, std::vector<uint8_t>* out) {
    if (message.empty() || message.size() > 0xffff) return false;
    out->push_back(static_cast<uint8_t>(message.size() >> 8));
    out->push_back(static_cast<uint8_t>(message.size() & 0xff));
    out->insert(out->end(), message.begin(), message.end());
    return true;
}

void DnsTcpFrames::Feed(std::span<const uint8_t> bytes) {
    if (broken_) return;
    // What was taken already goes first: a client that always leaves part of a frame pending must
    // not make the buffer grow with every byte it sends.
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<uint8_t>> DnsTcpFrames::Next() {
    if (broken_ || Pending() < 2) return std::nullopt;
    const size_t length = (size_t{buffer_[start_]} << 8) | buffer_[start_ + 1];
    if (length == 0) {
        broken_ = true;
        return std::nullopt;
    }
    if (Pending() < 2 + length) return std::nullopt;
    std::vector<uint8_t> message(buffer_.begin() + static_cast<ptrdiff_t>(start_ + 2),
                                 buffer_.begin() + static_cast<ptrdiff_t>(start_ + 2 + length));
    start_ += 2 + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return message;
}

}  // namespace varnelo::interceptor
