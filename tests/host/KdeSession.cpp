/*
 * Prepares each test on the suite's one headless KWin: it skips when that compositor could not
 * start, puts Virtual-0 and Virtual-1 back enabled side by side at scale 1 with normal rotation
 * and priorities 1 and 2, and checks that the compositor reports exactly that layout. It then
 * keeps the two display IDs the program lists, and cli runs the program with the compositor's
 * environment and HALVANE_MACHINE set to kde.
 */
#include "host/KdeSession.h"

namespace halvane::test {

void KdeSession::SetUp() {
    if (!server_) GTEST_SKIP() << "no headless compositor: " << why_;
    ASSERT_TRUE(server_->running()) << "the compositor stopped";
    auto reset = server_->doctor({"output.Virtual-0.enable", "output.Virtual-1.enable", "output.Virtual-0.position.0,0",
                                  "output.Virtual-1.position.1920,0", "output.Virtual-0.scale.1", "output.Virtual-1.scale.1",
                                  "output.Virtual-0.rotation.normal", "output.Virtual-1.rotation.normal",
                                  "output.Virtual-0.priority.1", "output.Virtual-1.priority.2"});
    ASSERT_EQ(server_->output("Virtual-0"), "0,0 1920x1080 scale 1 rotation 1 priority 1") << reset.out << reset.err;
    ASSERT_EQ(server_->output("Virtual-1"), "1920,0 1920x1080 scale 1 rotation 1 priority 2") << reset.out << reset.err;
    auto list = cli({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    // The IDs are kept in the order the listing gives them.
    ids_ = listedDisplayIDs(list);
    ASSERT_EQ(ids_.size(), 2u) << list.out;
}

test::Run KdeSession::cli(const std::vector<std::string>& args) const {
    auto env = server_->environment();
    env["HALVANE_MACHINE"] = "kde";
    return home_.run(args, env);
}

}  // namespace halvane::test
