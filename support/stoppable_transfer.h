// A curl transfer that another thread can stop at once: the window's close or a termination
// signal ends a request or a download that waits on a network that does not answer.
#pragma once

#include <curl/curl.h>

#include <stop_token>

namespace varnelo {

// Runs the easy handle's transfer to its end, as curl_easy_perform would, on a multi handle of its
// own. A stop asked for on `stop` (from any thread) wakes the wait at once and ends the transfer
// with CURLE_ABORTED_BY_CALLBACK; a failure of the multi interface itself answers
// CURLE_FAILED_INIT; otherwise the transfer's own result.
CURLcode RunStoppableTransfer(CURL* handle, const std::stop_token& stop);

}  // namespace varnelo
