// The administrator dialog and the privileged shell, as the rig plays them.
#include "sim/RigAdministrator.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace halvane::sim {
namespace {

// A machine path counts as under the system folder only when it equals this prefix or continues
// with "/", so "/LibraryX" does not count.
constexpr std::string_view kSystemPrefix = "/Library";
constexpr std::string_view kScriptStart = "do shell script \"";
constexpr std::string_view kScriptEnd = "\" with administrator privileges";

// Failures take the shape of an osascript error line: scriptError("User canceled.", -128) gives a
// result of 1 with the text "0:0: execution error: User canceled. (-128)".
os::ProcessResult scriptError(std::string_view message, int code) {
    return {1, fmt::format("0:0: execution error: {} ({})\n", message, code)};
}

// The body of the AppleScript string literal: only \\ and \" are escapes.
std::optional<std::string> unescapedScript(std::string_view statement) {
    // The length test rejects a statement whose prefix and suffix share one quote, such as do
    // shell script " with administrator privileges: it passes both starts_with and ends_with but
    // is one character shorter than the two together, so the substr length would wrap around.
    if (!statement.starts_with(kScriptStart) || !statement.ends_with(kScriptEnd) ||
        statement.size() < kScriptStart.size() + kScriptEnd.size())
        return std::nullopt;
    auto body = statement.substr(kScriptStart.size(), statement.size() - kScriptStart.size() - kScriptEnd.size());
    std::string text;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // A bare quote inside the body would end the literal early, so the whole statement is
        // refused rather than guessed at.
        if (body[i] == '"') return std::nullopt;
        if (body[i] == '\\') {
            // A trailing backslash, or one before any character other than a backslash or a quote,
            // refuses the statement; for a valid pair the backslash is skipped and the escaped
            // character is kept, so a body of a\\b gives a\b.
            if (i + 1 >= body.size() || (body[i + 1] != '\\' && body[i + 1] != '"')) return std::nullopt;
            ++i;
        }
        text += body[i];
    }
    return text;
}

struct Word {
    std::string text;
    bool quoted = false;  // some of it came from quotes: never a program name or option
};

// Characters a word may hold outside quotes; a space ends a word, and any character not listed
// here refuses the whole text.
bool plainCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("/_.:-", c) != nullptr;
}

// Splits the shell text into words and "&&" operators. Words are made of plain
// characters, single-quoted text and \' ; anything else the shell would treat
// specially (other quotes, $, backquotes, globs, redirections, ;, |, line
// breaks outside quotes) makes the whole command unreadable.
std::optional<std::vector<std::vector<Word>>> commands(std::string_view text) {
    // The list starts with one empty command so that words always have a command to join; an empty
    // or all-space text leaves it empty and is refused at the end.
    std::vector<std::vector<Word>> list(1);
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // The operator is recognised only as "&&" followed by a space; an "&&" at the end of the
        // text reaches the word loop, where '&' is not plain, and is refused. An "&&" with no
        // command before it is refused as well.
        if (text.substr(i).starts_with("&& ")) {
            if (list.back().empty()) return std::nullopt;
            list.emplace_back();
            i += 3;
            continue;
        }
        Word word;
        bool any = false;
        while (i < text.size() && text[i] != ' ') {
            // Single-quoted text is taken verbatim up to the next quote, so spaces and special
            // characters inside it stay inert; an unclosed quote refuses the text. The word is
            // marked quoted, so '/bin/rm' can never match a program name.
            if (text[i] == '\'') {
                auto close = text.find('\'', i + 1);
                if (close == std::string_view::npos) return std::nullopt;
                word.text += text.substr(i + 1, close - i - 1);
                word.quoted = true;
                i = close + 1;
            } else if (text.substr(i).starts_with("\\'")) {
                word.text += '\'';
                word.quoted = true;
                i += 2;
            } else if (plainCharacter(text[i])) {
                word.text += text[i++];
            } else {
                return std::nullopt;
            }
            // Set even for '', so an empty quoted argument still becomes a word.
            any = true;
        }
        if (any) list.back().push_back(std::move(word));
    }
    // Catches both an empty text and a trailing "&& " with nothing after it.
    if (list.back().empty()) return std::nullopt;
    return list;
}

// Quoted words never match, so a program name or option must appear bare.
bool literal(const Word& word, std::string_view text) { return !word.quoted && word.text == text; }

bool underSystemFolder(const std::string& path) {
    return path == kSystemPrefix || std::string_view(path).starts_with(std::string(kSystemPrefix) + "/");
}

// Carries out parsed commands against the rig's files and document; it holds the rig by reference
// and keeps no other state.
class Shell {
public:
    explicit Shell(RigFile& rig) : rig_(rig) {}

    // Runs the commands one after another while each succeeds.
    os::ProcessResult run(const std::vector<std::vector<Word>>& list) {
        for (const auto& command : list) {
            // The first failing command stops the list, as && does, and its text becomes the
            // execution error with code 1; the commands after it are not run.
            if (auto error = runOne(command)) return scriptError(*error, 1);
        }
        return {0, ""};
    }

private:
    std::optional<std::filesystem::path> target(const std::string& path) const {
        // Only targets under /Library are accepted, and machinePath then refuses "." and ".."
        // components, so a target cannot climb out of the system folder.
        if (!underSystemFolder(path)) return std::nullopt;
        return machinePath(rig_, path);
    }

    // The error text of a failed command, as the shell's tools write it.
    std::optional<std::string> runOne(const std::vector<Word>& w) {
        std::error_code ec;
        auto denied = [](std::string_view tool, const std::string& path) {
            return fmt::format("{}: {}: Operation not permitted", tool, path);
        };
        auto why = [&](std::string_view tool, const std::string& path) {
            return fmt::format("{}: {}: {}", tool, path, ec.message());
        };
        // Each accepted command has exactly three words, with a bare program path and, where one
        // is required, a bare option; any other shape, such as an extra option, falls through to
        // the refusal at the end.
        if (w.size() == 3 && literal(w[0], "/bin/mkdir") && literal(w[1], "-p")) {
            rig_.trace("administrator mkdir -p " + Json(w[2].text).dump());
            auto path = target(w[2].text);
            if (!path) return denied("mkdir", w[2].text);
            std::filesystem::create_directories(*path, ec);
            // create_directories reports no error when the path already exists, so an existing
            // regular file there is caught by the directory test and reported as not a directory.
            if (ec || !std::filesystem::is_directory(*path)) {
                if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
                return why("mkdir", w[2].text);
            }
            return std::nullopt;
        }
        if (w.size() == 3 && literal(w[0], "/bin/cp")) {
            rig_.trace(fmt::format("administrator cp {} {}", Json(w[1].text).dump(), Json(w[2].text).dump()));
            // The source may be any absolute machine path. Both paths are resolved before either
            // is checked, so a bad source is reported ahead of a bad target.
            auto source = machinePath(rig_, w[1].text);
            auto path = target(w[2].text);
            if (!source) return denied("cp", w[1].text);
            if (!path) return denied("cp", w[2].text);
            std::filesystem::copy_file(*source, *path, std::filesystem::copy_options::overwrite_existing, ec);
            if (ec) return why("cp", w[2].text);
            return std::nullopt;
        }
        if (w.size() == 3 && literal(w[0], "/usr/sbin/chown") && literal(w[1], "root:wheel")) {
            rig_.trace("administrator chown root:wheel " + Json(w[2].text).dump());
            auto path = target(w[2].text);
            if (!path) return denied("chown", w[2].text);
            // Ownership is not changed on disk: once the file is found to exist, the rig records
            // root:wheel in "fileOwners" under the machine path.
            if (!std::filesystem::exists(*path, ec)) {
                ec = std::make_error_code(std::errc::no_such_file_or_directory);
                return why("chown", w[2].text);
            }
            rig_.update([&](Json& doc) { doc["fileOwners"][w[2].text] = "root:wheel"; });
            return std::nullopt;
        }
        if (w.size() == 3 && literal(w[0], "/bin/rm") && literal(w[1], "-f")) {
            rig_.trace("administrator rm -f " + Json(w[2].text).dump());
            auto path = target(w[2].text);
            if (!path) return denied("rm", w[2].text);
            // A directory is refused with its own error, so rm -f never removes a folder.
            // std::filesystem::remove reports no error for a missing path, so removing an absent
            // file succeeds, as -f would.
            if (std::filesystem::is_directory(*path, ec)) {
                ec = std::make_error_code(std::errc::is_a_directory);
                return why("rm", w[2].text);
            }
            std::filesystem::remove(*path, ec);
            if (ec) return why("rm", w[2].text);
            // The ownership record of the removed path is dropped, if the rig has one.
            rig_.update([&](Json& doc) {
                if (auto owners = doc.find("fileOwners"); owners != doc.end() && owners->is_object())
                    owners->erase(w[2].text);
            });
            return std::nullopt;
        }
        rig_.trace("administrator refused a command");
        return std::string("sh: the command is not one the machine runs");
    }

    RigFile& rig_;
};

}  // namespace

std::optional<std::filesystem::path> machinePath(const RigFile& rig, const std::string& path) {
    // With the rig file at /tmp/rigs/a.json and the default systemFolder "system",
    // "/Library/Foo/bar" maps to /tmp/rigs/system/Library/Foo/bar, while "/Users/x" maps to
    // itself.
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::filesystem::path given(path);
    for (const auto& part : given.relative_path())
        if (part == "." || part == "..") return std::nullopt;
    if (!underSystemFolder(path)) return given;
    std::string folder = objectAt(rig.doc(), "system").value("systemFolder", "system");
    std::filesystem::path relative(folder);
    // The folder must be a non-empty relative path with no ".." so that the result stays beside
    // the rig file.
    if (folder.empty() || relative.is_absolute()) return std::nullopt;
    for (const auto& part : relative)
        if (part == "..") return std::nullopt;
    return std::filesystem::absolute(rig.path()).parent_path() / relative / given.relative_path();
}

os::ProcessResult runAdministratorScript(RigFile& rig, const std::vector<std::string>& arguments) {
    if (arguments.size() != 2 || arguments[0] != "-e") return {1, "osascript: the rig runs only -e <statement>\n"};
    auto script = unescapedScript(arguments[1]);
    if (!script) return {1, "0:0: syntax error: the rig's AppleScript knows only do shell script (-2741)\n"};

    const auto& administrator = objectAt(rig.doc(), "administrator");
    // An absent "dialog" means approval; "cancel" fails as a user cancel (-128), and any other
    // value fails with the rig's "error" text or a default, before any command is parsed.
    std::string dialog = administrator.value("dialog", "approve");
    rig.trace("administrator dialog " + dialog);
    if (dialog == "cancel") return scriptError("User canceled.", -128);
    if (dialog != "approve") return {1, administrator.value("error", "The administrator dialog failed.") + "\n"};

    auto list = commands(*script);
    // A text the grammar cannot read is refused whole, so no part of it runs.
    if (!list) {
        rig.trace("administrator refused a command");
        return scriptError("sh: the command is not one the machine runs", 1);
    }
    return Shell(rig).run(*list);
}

}  // namespace halvane::sim
