// A GoogleTest suite whose HTTPS servers are signed by one test certificate authority made for the
// suite, which the client under test trusts: `Trust` is handed the authority's PEM file once,
// before the suite's first test (e.g. SetExtraTrustedAuthorities of support/web_access.h).
//
//   class FetchTest : public TrustedAuthoritySuite<SetExtraTrustedAuthorities> { ... };
//   TestHttpServer https(authority_->ServerCertPath(), authority_->ServerKeyPath());
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testsupport/test_authority.h"

namespace varnelo::testsupport {

template <bool (*Trust)(const std::string& pemPath)>
class TrustedAuthoritySuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        authority_ = new TestAuthority();
        ASSERT_TRUE(authority_->ok()) << authority_->error();
        ASSERT_TRUE(Trust(authority_->CaCertPath()));
    }
    static void TearDownTestSuite() {
        delete authority_;
        authority_ = nullptr;
    }

    static inline TestAuthority* authority_ = nullptr;
};

}  // namespace varnelo::testsupport
