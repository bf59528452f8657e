// What both HTTP clients of the program (WebAccess and the update download) set up the same way:
// the URL as the transport takes it, TLS verification and the redirect policy. One place, so that
// the two cannot drift apart.
#pragma once

#include <curl/curl.h>

#include <string>

#include "platform/text.h"

namespace varnelo {

// The URL (code page 936) as libcurl takes it: UTF-8, bytes outside ASCII and blanks
// percent-encoded, credentials and fragment removed. Empty when it is not an absolute http or
// https URL with a host; *secure tells whether it is https.
std::string TransportUrl(const Text& url, bool* secure);

// Certificates are always verified, names included: against the system's trust store plus the
// authorities added with SetExtraTrustedAuthorities, or, when `authorityFile` is given, against
// that PEM file in place of the system's store (tests). False when an option cannot be set.
bool SetTlsVerification(CURL* easy, const std::string& authorityFile = {});

enum class RedirectPolicy {
    kNotFollowed,  // a redirect response is the answer
    kNoDowngrade,  // up to ten, http or https, never from https down to http
    kHttpsOnly,    // the transfer and every redirect stay on https
};

// `secure`: the first URL is https. False when an option cannot be set.
bool SetRedirectPolicy(CURL* easy, RedirectPolicy policy, bool secure);

}  // namespace varnelo
