#pragma once
// Reads a display's rotation, tells whether the window server will rotate it,
// and rotates it, confirming that the new angle shows.
#include <chrono>

#include "core/displays/DisplayModel.h"

namespace halvane::RotationEngine {

// Polls after an accepted request before giving up, and the wait between them.
inline constexpr int kConfirmationPolls = 30;
inline constexpr std::chrono::milliseconds kPollInterval{100};

// The angle now in effect.
Rotation current(DisplayID display);
// Whether the window server accepted a rotation request for this display. The
// probe re-applies the angle the record holds; the answer is kept per
// persistent key for the life of the process.
bool isSupported(const DisplayInfo& display);
// True when the display shows the target angle: at once when it already does
// (no request is made), else once a request was accepted and the angle showed
// within the confirmation polls.
bool rotate(const DisplayInfo& display, Rotation target);
void invalidateSupportCache();

}  // namespace halvane::RotationEngine
