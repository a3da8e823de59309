#pragma once
// One headless GNOME compositor for a whole test suite (support/MutterServer),
// its monitors set back side by side, Meta-0 primary, before each test. Tests
// skip where the compositor cannot start.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/Cli.h"
#include "support/MutterServer.h"

namespace halvane::test {

class MutterSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = MutterServer::start(why_); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override;

    test::Run cli(const std::vector<std::string>& args) const;

    static inline std::unique_ptr<MutterServer> server_;
    static inline std::string why_;
    CliHome home_;
    std::vector<std::string> ids_;  // the display IDs of Meta-0 and Meta-1
};

}  // namespace halvane::test
