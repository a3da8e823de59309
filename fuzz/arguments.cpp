// The command line's own parsers: percentages, display arguments, and the
// hexadecimal codes of vcp (reached through the command, against the default
// rig, as far as they go without ending the process).
#include <iostream>
#include <sstream>

#include "FuzzMachine.h"
#include "cli/Commands.h"
#include "cli/Entry.h"

using namespace halvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::ostringstream discard;
    static bool ready = [] {
        (void)fuzz::machine();
        std::cout.rdbuf(discard.rdbuf());
        return true;
    }();
    (void)ready;
    discard.str({});
    fuzz::Bytes input(data, size);
    auto which = input.byte();
    std::string text(input.rest());
    switch (which % 4) {
        case 0:
            try {
                (void)cli::percentArgument(text, "Brightness");
            } catch (const cli::ExitRequest&) {
            }
            break;
        case 1: (void)cli::displayMatching(text); break;
        case 2: (void)cli::localizedCaseInsensitiveContains("Orrin Studio 27 4K", text, "en"); break;
        case 3: (void)cli::run({"vcp", "2", text}); break;
    }
    return 0;
}
