#pragma once
// What the window-server tests of the Wayland compositor machines (GNOME's
// and KDE's) share: the machine on a recorded compositor, each configuration
// it traces, and its two displays, a laptop panel and then a monitor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/linux/CompositorDisplays.h"
#include "os/Clock.h"

namespace halvane::test {

class RecordedCompositor : public ::testing::Test {
protected:
    // Takes the machine and finds its two displays.
    void start(std::unique_ptr<host::CompositorDisplays> displays) {
        displays_ = std::move(displays);
        displays_->setTrace([this](const std::string& line) { trace_.push_back(line); });
        auto ids = displays_->onlineDisplayList(8);
        ASSERT_TRUE(ids && ids->size() == 2u);
        panel_ = (*ids)[0];
        monitor_ = (*ids)[1];
    }

    // The table entry numbers of a display, in order.
    std::vector<std::int32_t> numbers(os::DisplayID id) {
        std::vector<std::int32_t> list;
        for (const auto& mode : displays_->allModes(id)) list.push_back(mode->ioDisplayModeID);
        return list;
    }

    CGError setMode(os::DisplayID id, std::int32_t number) {
        CGDisplayConfigRef config = nullptr;
        EXPECT_EQ(displays_->beginConfiguration(&config), 0);
        EXPECT_EQ(displays_->configurePrivateMode(config, id, number), 0);
        return displays_->completeConfiguration(config, os::kConfigurePermanently);
    }

    os::SystemClock clock_;
    std::vector<std::string> sent_, trace_;
    std::unique_ptr<host::CompositorDisplays> displays_;
    os::DisplayID panel_ = 0, monitor_ = 0;
};

}  // namespace halvane::test
