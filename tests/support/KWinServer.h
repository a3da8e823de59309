#pragma once
// KDE Plasma's compositor running headless in a D-Bus session of its own,
// with two virtual outputs (Virtual-0 and Virtual-1, 1920 × 1080 each), its
// runtime, home and data folders in a scratch folder; stopped, with its bus,
// by their own process IDs. The packaged kwin_wayland carries a file
// capability that a sandbox may not grant, so a plain copy of it is run. The
// halvanectl under test is named in a desktop file in the scratch
// XDG_DATA_HOME, so KWin's screenshot service serves it.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/Cli.h"

namespace halvane::test {

class KWinServer {
public:
    // Starts the bus and the compositor and waits for its Wayland socket and
    // its name on the bus; null with the reason in `why` when it cannot.
    static std::unique_ptr<KWinServer> start(std::string& why);
    ~KWinServer();

    // What the halvanectl under test and kscreen-doctor need to reach it.
    std::map<std::string, std::string> environment() const;
    // An output as kscreen-doctor -j (an independent client) sees it:
    // "x,y WxH scale S rotation R priority P", or "off".
    std::string output(const std::string& name) const;
    // Runs kscreen-doctor with these arguments (e.g. "output.Virtual-1.position.1920,0").
    Run doctor(const std::vector<std::string>& args) const;
    bool running() const;
    // Stops the compositor only (the bus stays), as a crash would.
    void stopCompositor();
    // Stops the compositor's process where it is (SIGSTOP), its socket open,
    // as a compositor that hangs; false goes on (SIGCONT).
    void freezeCompositor(bool frozen);

private:
    KWinServer() = default;
    std::filesystem::path folder_;
    std::string busAddress_, waylandName_;
    pid_t bus_ = -1, kwin_ = -1;
};

}  // namespace halvane::test
