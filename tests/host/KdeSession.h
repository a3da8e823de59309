#pragma once
// One headless KDE compositor for a whole test suite (support/KWinServer), its
// outputs set back side by side, Virtual-0 main, before each test. Tests skip
// where the compositor cannot start.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/Cli.h"
#include "support/KWinServer.h"

namespace halvane::test {

class KdeSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = KWinServer::start(why_); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override;

    test::Run cli(const std::vector<std::string>& args) const;

    static inline std::unique_ptr<KWinServer> server_;
    static inline std::string why_;
    CliHome home_;
    std::vector<std::string> ids_;  // the display IDs of Virtual-0 and Virtual-1
};

}  // namespace halvane::test
