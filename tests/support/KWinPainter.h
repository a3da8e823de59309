#pragma once
// A Wayland client that paints one output of a compositor: a fullscreen
// window of one colour with a rectangle of another in it, kept on screen
// until the painter goes.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace halvane::test {

class KWinPainter {
public:
    struct Mark {
        std::int32_t x = 0, y = 0, width = 0, height = 0;
        std::uint32_t rgb = 0;
    };
    // Connects to WAYLAND_DISPLAY of `env` and covers the output named
    // `output` (or whose current mode is `output`, "1920x1080", where the
    // compositor names no output) with `background` (0xRRGGBB) and the mark;
    // null with the reason in `why` when it cannot.
    static std::unique_ptr<KWinPainter> paint(const std::map<std::string, std::string>& env, const std::string& output,
                                              std::uint32_t background, const Mark& mark, std::string& why);
    ~KWinPainter();

    struct State;

private:
    explicit KWinPainter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace halvane::test
