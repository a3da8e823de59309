#pragma once
// Process start, global options, dispatch, and the helpers every command shares.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::cli {

// The command-line words after the program name, global options removed;
// arguments()[0] is the command word.
const std::vector<std::string>& arguments();

// Runs one command line (the words after the program name) and returns the
// process's exit status.
int run(std::vector<std::string> words);

// Says on standard error why the program cannot run the command at all (no
// machine to drive, an unusable rig) and, when the words ask for "--json",
// gives the error document on standard output too.
void reportStartFailure(const std::vector<std::string>& words, const std::string& message);

// Flushes standard output; when it, or any write to it before, failed, says so
// in one line on standard error and gives status 1, else `status`.
int finishOutput(int status);

// Whether this run reports as one JSON document ("--json", JsonOutput.h).
bool jsonOutput();
// The first word of the dispatch row that runs ("off" for disconnect too);
// empty before dispatch and for an unknown command word.
std::string_view commandName();

// The program chose the simulated desk without being asked to (no session
// variable is set): said on standard error, in the run's language, before the
// command runs.
void noteFallbackToRig();

// A leading "~" stands for the home folder, "~name" for that user's; an
// unknown user leaves the text as it is.
std::filesystem::path expandingTilde(const std::string& path);

// Prints one line to standard output, its control characters escaped; with
// "--json", where standard output holds only the document, to standard error.
void print(std::string_view line);
// Prints the program's own text of several lines, one print per line.
void printLines(std::string_view text);

// Reads a floating-point number: ordinary decimal or exponent notation, or the
// non-finite words (nan, inf, infinity); no spaces, no hexadecimal.
bool parseNumber(const std::string& text, double& value);
// Parses a 0-100 argument into a fraction, or stops with status 1.
double percentArgument(const std::string& text, const std::string& label);
// "—" when absent, else the value x 100 with "%.0f%%".
std::string percent(std::optional<double> fraction);
// A level just set: the requested fraction x 100 truncated to a whole number,
// then "%" (0.333 gives 33%, 0.29 gives 29%).
std::string wholePercent(double fraction);
void usage();
// What `fail` and `exitWith` throw to unwind to `run`, which returns the status.
struct ExitRequest {
    int status;
};

// Prints the message and stops with status 1. With "--json" the message goes
// to standard error and the error document, with the code, to standard output.
[[noreturn]] void fail(std::string_view code, const std::string& message);
// Says that a change could not be stored, and why, and stops with status 1.
[[noreturn]] void failNotStored();
// Stops with the given status without printing.
[[noreturn]] void exitWith(int status);
// "✅" or "❌", two spaces, the label; a failure adds one to `failures`.
void expect(bool ok, std::string_view label, int& failures);

// The usage text of one language, 40 lines joined by line feeds.
std::string_view usageText(bool chinese);

}  // namespace halvane::cli
