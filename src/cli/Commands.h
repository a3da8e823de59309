#pragma once
// The command handlers, one unit per group of commands.

namespace halvane::cli {
}  // namespace halvane::cli
