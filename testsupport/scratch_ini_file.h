// A test with a settings file of its own: "账号.ini", the program's name for it, in a scratch
// directory that goes with the test. file_ is the file's name as the program holds names (code
// page text).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/text.h"
#include "testsupport/scratch_directory.h"

namespace varnelo::testsupport {

class ScratchIniFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty()) << "no scratch directory";
        file_ = TextFromPath((dir_ / "账号.ini").string());
    }

    // The file's bytes ("" while it does not exist), and a replacement of them.
    std::string Bytes() const { return ReadBytes(PathFromText(file_)); }
    void WriteBytes(const std::string& bytes) const {
        testsupport::WriteBytes(PathFromText(file_), bytes);
    }

    ScratchDirectory scratch_{"ini_test"};
    const std::filesystem::path dir_ = scratch_.Path();
    Text file_;
};

}  // namespace varnelo::testsupport
