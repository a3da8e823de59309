/*
 * Prepares each test on the suite's headless compositor: it skips when there is none, and applies
 * a fixed layout with Meta-0 at 0,0 in 1920x1080 and Meta-1 beside it at 1920,0 in 1280x720, both
 * at scale 1 and only Meta-0 flagged true. It then keeps the two listed display IDs, and cli sets
 * HALVANE_MACHINE to gnome.
 */
#include "host/MutterSession.h"

namespace halvane::test {
namespace {

const char* const kStandardLayout =
    "[(0, 0, 1.0, uint32 0, true, [('Meta-0', '1920x1080@60.000', @a{sv} {})]), "
    "(1920, 0, 1.0, uint32 0, false, [('Meta-1', '1280x720@60.000', @a{sv} {})])]";

}  // namespace

void MutterSession::SetUp() {
    if (!server_) GTEST_SKIP() << "no headless compositor: " << why_;
    ASSERT_TRUE(server_->running()) << "the compositor stopped";
    auto reset = server_->apply(kStandardLayout);
    ASSERT_EQ(reset.status, 0) << reset.err;
    auto list = cli({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    ids_ = listedDisplayIDs(list);
    ASSERT_EQ(ids_.size(), 2u) << list.out;
}

test::Run MutterSession::cli(const std::vector<std::string>& args) const {
    auto env = server_->environment();
    env["HALVANE_MACHINE"] = "gnome";
    return home_.run(args, env);
}

}  // namespace halvane::test
