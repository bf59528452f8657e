/*
 * Drives one easy handle to completion on a multi handle of its own, looping perform and a
 * one-second poll until nothing runs, a stop is requested or the multi interface fails. The stop
 * callback wakes the poll so the loop notices the stop at once.
 */
#include "support/stoppable_transfer.h"

#include <memory>

namespace varnelo {
namespace {

struct MultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

}  // namespace

CURLcode RunStoppableTransfer(CURL* handle, const std::stop_token& stop) {
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return CURLE_FAILED_INIT;
    // A stopped transfer does not wait for a name lookup that hangs (its thread is left behind).
    curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    // It is declared after multi, so it is destroyed first and never wakes a freed multi handle.
    std::stop_callback wake(stop, [waiting = multi.get()] { curl_multi_wakeup(waiting); });
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running > 0) {
        if (stop.stop_requested()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running > 0 && curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        // The guard keeps an abort or a multi failure from being replaced by the transfer's own
        // code.
        if (message->msg == CURLMSG_DONE && result == CURLE_OK) result = message->data.result;
    }
    curl_multi_remove_handle(multi.get(), handle);
    return result;
}

}  // namespace varnelo
