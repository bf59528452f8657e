// DNS over TCP frames each message with a two-byte length (RFC 1035 section 4.2.2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varnelo::interceptor {

// Appends the frame of `message` to *out; false for an empty message or one above 65535 bytes.
bool AppendDnsTcpFrame(std::span<const uint8_t> message, std::vector<uint8_t>* out);

// Splits a TCP stream into messages, whatever the stream's segments.
class DnsTcpFrames {
  public:
    void Feed(std::span<const uint8_t> bytes);
    // The next complete message, nullopt until one is complete.
    std::optional<std::vector<uint8_t>> Next();
    // A frame of length 0 was seen: the stream is not DNS, close it.
    bool Broken() const { return broken_; }
    size_t Pending() const { return buffer_.size() - start_; }
    // The bytes held, taken ones included (what the connection costs in memory).
    size_t Held() const { return buffer_.size(); }

  private:
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
    bool broken_ = false;
};

}  // namespace varnelo::interceptor
