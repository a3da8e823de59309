/*
 * Runs one halvanectl command line: run strips the --verbose, --lang and --json options, keeps the
 * remaining words in file-level state, looks the first word up in a fixed dispatch table and calls
 * its handler. Handlers read that state through arguments(), jsonOutput() and commandName(). They
 * write through print, which escapes control characters and moves to standard error in JSON mode,
 * so standard output carries only the document. They end early through fail or exitWith, whose
 * ExitRequest run catches. After the handler, run reports a busy DDC/CI bus, and finishOutput
 * turns an unwritable standard output into status 1.
 */
#include "cli/Entry.h"

#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/JsonOutput.h"
#include "core/ddc/DDC.h"
#include "core/services/Defaults.h"
#include "core/services/L10n.h"
#include "core/services/Log.h"
#include "os/Machine.h"
#include "os/Messages.h"
#include "os/Text.h"

namespace halvane::cli {
namespace {

// The command line after run has removed its options; index 0 is the command word.
std::vector<std::string> givenWords;
// Set by noteFallbackToRig before run; run then prints the simulated-desk notice to standard
// error.
bool fallback = false;
// Reset at the start of each run, then set only when --json was given.
bool asJson = false;
// The dispatched row's first word, or "help" when no words were given; empty before dispatch and
// for an unknown command.
std::string_view command;

void helpCommand();

// One dispatch row: every word in words runs the same handler, so "off" and "disconnect" both run
// offCommand.
struct Command {
    std::vector<std::string_view> words;
    std::function<void()> handler;
};

// Compared in this order; the first command whose word matches runs.
const std::vector<Command>& dispatchTable() {
    // Matching is whole-word equality, so "rotate" never catches "rotate-probe"; the static table
    // is built once, on first call.
    static const std::vector<Command> table = {
        {{"list"}, listCommand},
        {{"diag"}, diagCommand},
        {{"modes"}, modesCommand},
        {{"set-mode"}, setModeCommand},
        {{"brightness"}, brightnessCommand},
        {{"contrast"}, contrastCommand},
        {{"volume"}, volumeCommand},
        {{"warmth"}, warmthCommand},
        {{"mute"}, muteCommand},
        {{"input"}, inputCommand},
        {{"rotate-probe"}, rotateProbeCommand},
        {{"rotate"}, rotateCommand},
        {{"power"}, powerCommand},
        {{"off", "disconnect"}, offCommand},
        {{"on", "connect"}, onCommand},
        {{"main"}, mainCommand},
        {{"hidpi"}, hidpiCommand},
        {{"edid"}, edidCommand},
        {{"caps"}, capsCommand},
        {{"vcp"}, vcpCommand},
        {{"name"}, nameCommand},
        {{"follow"}, followCommand},
        {{"protect"}, protectCommand},
        {{"log"}, logCommand},
        {{"details"}, detailsCommand},
        {{"preset"}, presetCommand},
        {{"color"}, colorCommand},
        {{"arrange"}, arrangeCommand},
        {{"capture"}, captureCommand},
        {{"remember"}, rememberCommand},
        {{"audio"}, audioCommand},
        {{"compat"}, compatCommand},
        {{"updatecheck"}, updateCheckCommand},
        {{"watch"}, watchCommand},
        {{"sleep"}, sleepCommand},
        {{"layout"}, layoutCommand},
        {{"help", "--help", "-h"}, helpCommand},
    };
    return table;
}

constexpr std::string_view kUsageEnglish =
    "halvanectl — command line access to the Halvane engines\n"
    "\n"
    "  list                          list displays\n"
    "  warmth <disp> [0-100]         read / set colour temperature\n"
    "  diag                          capability report (which channel each display uses)\n"
    "  modes <disp> [--all]          list resolutions (recommended ones by default)\n"
    "  set-mode <disp> <modeID>      switch resolution (add --revert <seconds> to auto-revert)\n"
    "  brightness <disp> [0-100]     read / set brightness\n"
    "  contrast <disp> [0-100]       read / set contrast (DDC only)\n"
    "  volume <disp> [0-100]         read / set volume\n"
    "  mute <disp> on|off            mute\n"
    "  input <disp> [name]           read / switch input source (DDC only)\n"
    "  rotate <disp> <0|90|180|270>  rotate (reverts unless confirmed within 15s)\n"
    "  rotate-probe <disp>           probe the rotation channel without rotating\n"
    "  power <disp> on|off|standby   DDC power (external displays)\n"
    "  off <disp> / on [disp]        turn one display off / back on\n"
    "  disconnect <disp> / connect <disp>   soft disconnect / reattach\n"
    "  main <disp>                   make this the main display\n"
    "  capture <disp> [dir]          capture one display (saves to the desktop by default)\n"
    "  color <disp> [name]           show / switch the colour profile\n"
    "  name <disp> [new|-]           show / change the display's name\n"
    "  follow <disp> [on|off]        external display follows the built-in brightness\n"
    "  protect <disp> [on|off]       lock resolution and orientation\n"
    "  log [lines]                   read the diagnostic log (shared by app and CLI)\n"
    "  details <disp>                full report for one display\n"
    "  edid <disp> [file]            show / export the EDID block\n"
    "  hidpi <disp> [show|install|remove]  force HiDPI on (needs a restart)\n"
    "  preset list|save|apply|delete <name>   presets\n"
    "  arrange <disp> left|right|above|below  |  arrange tile   display arrangement\n"
    "  remember on|off|show|clear    per-display settings memory\n"
    "  audio                         list audio output devices (and who owns the volume keys)\n"
    "  compat                        system compatibility self-check (are the private entry points there)\n"
    "  updatecheck                   update-check self-check (what it actually sends)\n"
    "  sleep                         put all displays to sleep\n"
    "\n"
    "<disp> can be a display ID, an index, or part of the name.\n"
    "  caps <disp>                   the monitor's own DDC capabilities string\n"
    "  vcp <disp> <hex code>         read one VCP value directly\n"
    "\n"
    "Add --lang zh|en to switch the language, --verbose for engine tracing.\n"
    "\n"
    "  layout [--ascii]              draw the displays where they are, to scale";

constexpr std::string_view kUsageChinese =
    "halvanectl — Halvane 引擎的命令行入口\n"
    "\n"
    "  list                          列出显示器\n"
    "  warmth <屏> [0-100]           读取/设置色温\n"
    "  diag                          能力诊断（每块屏能走哪条通道）\n"
    "  modes <屏> [--all]            列出分辨率（默认只列推荐项）\n"
    "  set-mode <屏> <modeID>        切换分辨率（可加 --revert <秒> 自动回滚）\n"
    "  brightness <屏> [0-100]       读取/设置亮度\n"
    "  contrast <屏> [0-100]         读取/设置对比度（仅 DDC）\n"
    "  volume <屏> [0-100]           读取/设置音量\n"
    "  mute <屏> on|off              静音\n"
    "  input <屏> [名称]             读取/切换输入源（仅 DDC）\n"
    "  rotate <屏> <0|90|180|270>    旋转（15 秒内不确认自动回滚）\n"
    "  rotate-probe <屏>             只探测旋转通道，不真的转\n"
    "  power <屏> on|off|standby     DDC 电源（外接屏）\n"
    "  off <屏> / on [屏]            关闭 / 重新点亮单块屏\n"
    "  disconnect <屏> / connect <屏> 软断开 / 重新接入\n"
    "  main <屏>                     设为主屏\n"
    "  capture <屏> [目录]           截取指定屏幕（默认存到桌面）\n"
    "  color <屏> [配置名]           查看/切换颜色配置文件\n"
    "  name <屏> [新名字|-]          查看 / 修改显示器名称\n"
    "  follow <屏> [on|off]          外接屏跟随内建屏亮度\n"
    "  protect <屏> [on|off]         锁定分辨率和方向\n"
    "  log [行数]                    查看诊断日志（app 与命令行共用）\n"
    "  details <屏>                  显示器详情（含 EDID 可用性）\n"
    "  edid <屏> [文件]              查看 / 导出 EDID\n"
    "  hidpi <屏> [show|install|remove]  强制开启 HiDPI（需重启）\n"
    "  preset list|save|apply|delete <名称>   场景\n"
    "  arrange <屏> left|right|above|below  |  arrange tile   屏幕排列\n"
    "  remember on|off|show|clear    每块屏的设置记忆\n"
    "  audio                         列出音频输出设备（并说明音量键归谁）\n"
    "  compat                        系统兼容性自检（私有接口是否都在）\n"
    "  updatecheck                   更新检查自检（它到底发了什么出去）\n"
    "  sleep                         让所有显示器休眠\n"
    "\n"
    "<屏> 可以是显示器 ID、序号，或名字的一部分。\n"
    "  caps <屏>                     显示器自报的 DDC capabilities\n"
    "  vcp <屏> <十六进制码>          直接读取一个 VCP 值\n"
    "\n"
    "加 --lang zh|en 切换输出语言，加 --verbose 打开引擎调试输出。\n"
    "\n"
    "  layout [--ascii]              按比例画出各显示器的位置";

// ASCII digits only, independent of the C locale that std::isdigit consults.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The usage text; in a document, as its translated message.
void helpCommand() {
    if (!asJson) return usage();
    auto doc = json::document();
    doc["message"] = usageText(L10n::isChinese());
    json::emit(doc);
}

}  // namespace

// Ordinary decimal or exponent notation ([+-] digits [. digits] [e [+-] digits],
// or [+-] . digits ...), plus the non-finite words a floating-point reader
// accepts; no spaces, no hexadecimal. One pass, however long the text.
bool parseNumber(const std::string& text, double& value) {
    // Example: "-1.5e3" skips the sign, counts one whole and one fraction digit, then 'e' with one
    // exponent digit, reaches the end and goes to strtod as -1500. ".5" and "5." pass; "." and
    // "1e" fail; " 1" and "0x10" fail because a character is left over.
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::string word;
    // The rest after the sign is lowercased and compared whole, so "Inf", "-NaN" and "+INFINITY"
    // pass, while "inferior" falls through to the digit scan and fails.
    for (auto k = i; k < text.size(); ++k) word += static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
    if (word != "nan" && word != "inf" && word != "infinity") {
        std::size_t whole = 0, fraction = 0;
        while (i < text.size() && isDigit(text[i])) ++i, ++whole;
        if (i < text.size() && text[i] == '.') {
            ++i;
            while (i < text.size() && isDigit(text[i])) ++i, ++fraction;
        }
        if (whole == 0 && fraction == 0) return false;
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            ++i;
            if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
            std::size_t exponent = 0;
            while (i < text.size() && isDigit(text[i])) ++i, ++exponent;
            if (exponent == 0) return false;
        }
        if (i != text.size()) return false;
    }
    // strtod only sees text already checked, so its end pointer is not needed.
    value = std::strtod(text.c_str(), nullptr);
    return true;
}

const std::vector<std::string>& arguments() { return givenWords; }

// Turns a standard output that could not be flushed, or that carries an error flag, into status 1
// with one message on standard error; otherwise returns status unchanged.
int finishOutput(int status) {
    // Output that did not arrive is a failure, whatever the command did: a
    // full disk, a closed descriptor, a file system gone read-only.
    errno = 0;
    bool flushed = std::fflush(stdout) == 0;
    // errno is reset before the flush so a value left by earlier calls is not reported; an error
    // flag with errno still 0 is reported as EIO.
    int error = errno;
    if (flushed && std::ferror(stdout) == 0) return status;
    if (error == 0) error = EIO;
    auto line = L10n::t("halvanectl: 无法写入标准输出：", "halvanectl: could not write to standard output: ") +
                std::strerror(error) + "\n";
    std::fputs(line.c_str(), stderr);
    // The flag is cleared once reported, so a later flush is judged on its own.
    std::clearerr(stdout);
    return 1;
}

bool jsonOutput() { return asJson; }

// Used when the run cannot start; asJson is not set yet, so the raw command line is searched for
// --json, and the document takes only the schema field from json::document before its error.
void reportStartFailure(const std::vector<std::string>& commandLine, const std::string& message) {
    std::fprintf(stderr, "halvanectl: %s\n", os::escapeControlCharacters(message).c_str());
    if (std::find(commandLine.begin(), commandLine.end(), "--json") == commandLine.end()) return;
    auto doc = json::Value::object();
    doc["schema"] = json::document()["schema"];
    doc["error"] = {{"code", "no-machine"}, {"message", message}};
    json::emit(doc);
    std::fflush(stdout);
}

std::string_view commandName() { return command; }

void noteFallbackToRig() { fallback = true; }

namespace {

// A machine whose display server cannot be reached when a command first needs
// it, or goes away while it runs, ends the run from where it finds out
// (os::endRun); with "--json" the error document says so too (after any lines
// `watch` gave).
void reportMachineFailure(os::MachineFailure why, const std::string& message) {
    // Only JSON mode adds a document here, telling a machine lost mid-run from one never reached.
    if (!asJson) return;
    auto doc = json::document();
    doc["error"] = {{"code", why == os::MachineFailure::lost ? "machine-lost" : "no-machine"}, {"message", message}};
    json::emit(doc);
}

}  // namespace

// A leading "~" stands for the home folder, "~name" for that user's; an
// unknown user leaves the text as it is.
std::filesystem::path expandingTilde(const std::string& path) {
    // "~" and "~/notes" expand to the home folder plus the rest; "~name/notes" uses that user's
    // home from the password database; an unknown name or a missing home returns the text
    // unchanged, tilde included.
    if (!path.starts_with('~')) return path;
    auto slash = path.find('/');
    auto user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    auto rest = slash == std::string::npos ? std::string() : path.substr(slash);
    if (user.empty()) return os::machine().system().homeDirectory().string() + rest;
    if (const passwd* entry = ::getpwnam(user.c_str()); entry != nullptr && entry->pw_dir != nullptr)
        return std::string(entry->pw_dir) + rest;
    return path;
}


// Standard output through stdio: the C++ streams would be set up on every start.
// Lines carry names and strings from monitors, sound servers and other
// programs: none of their control characters reaches the terminal.
void print(std::string_view line) {
    auto shown = os::escapeControlCharacters(line);
    auto* stream = asJson ? stderr : stdout;
    std::fwrite(shown.data(), 1, shown.size(), stream);
    std::fputc('\n', stream);
}

// Prints each newline-separated piece as its own line; a trailing newline yields a final empty
// line, so "a\n" prints "a" and then a blank.
void printLines(std::string_view text) {
    for (;;) {
        auto feed = text.find('\n');
        print(text.substr(0, feed));
        if (feed == std::string_view::npos) return;
        text.remove_prefix(feed + 1);
    }
}

std::string_view usageText(bool chinese) { return chinese ? kUsageChinese : kUsageEnglish; }

void usage() { printLines(usageText(L10n::isChinese())); }

// Throws instead of exiting, so destructors run and run still reaches the busy-bus check and
// finishOutput with this status.
[[noreturn]] void exitWith(int status) { throw ExitRequest{status}; }

// The text path prints the message and throws through exitWith, so callers treat fail as never
// returning.
[[noreturn]] void fail(std::string_view code, const std::string& message) {
    if (asJson) json::fail(code, message);
    print(message);
    exitWith(1);
}

// A store problem with no recorded reason is shown as "?".
[[noreturn]] void failNotStored() {
    auto reason = Defaults::lastProblem();
    fail("not-stored", L10n::t("无法保存更改：", "Could not store the change: ") + (reason.empty() ? "?" : reason));
}

// Accepts 0 to 100 inclusive and returns a fraction: "50" gives 0.5. "nan" passes parseNumber but
// fails both comparisons, so it is reported out of range, as "100.5" is.
double percentArgument(const std::string& text, const std::string& label) {
    double value = 0;
    if (!parseNumber(text, value))
        fail("not-a-number", label + L10n::t("需要一个 0-100 的数字，收到「", " needs a number from 0 to 100, got “") + text +
             L10n::t("」", "”"));
    if (value >= 0 && value <= 100) return value / 100;
    // The number as typed: a truncated one (100 for 100.5) would contradict the range.
    fail("out-of-range", label + L10n::t("必须在 0 到 100 之间，收到 ", " must be between 0 and 100, got ") + text);
}

std::string percent(std::optional<double> fraction) {
    if (!fraction) return "—";
    char buffer[64];
    // %.0f rounds to the nearest whole percent, so 0.5 prints "50%"; an absent level prints a
    // dash.
    std::snprintf(buffer, sizeof buffer, "%.0f%%", *fraction * 100);
    return buffer;
}

std::string wholePercent(double fraction) {
    // x / 100 * 100 can land a hair below x (0.29 * 100 is 28.999…); a
    // tolerance far below any typed digit keeps the truncation honest.
    return fmt::format("{}%", static_cast<long long>(std::trunc(fraction * 100 + 1e-12)));
}

// Text-mode verdict line; the caller's counter rises only on a failure.
void expect(bool ok, std::string_view label, int& failures) {
    print(std::string(ok ? "✅" : "❌") + "  " + std::string(label));
    if (!ok) ++failures;
}

// Each option is removed at its first occurrence only, wherever it stands, so "audio --json" and
// "--json audio" are the same run; --lang is taken only with a word after it, and an unrecognised
// language word falls back to the system language.
int run(std::vector<std::string> commandLine) {
    givenWords = std::move(commandLine);
    if (auto verbose = std::find_if(givenWords.begin(), givenWords.end(), [](const std::string& w) { return w == "--verbose" || w == "-v"; });
        verbose != givenWords.end()) {
        Log::setEchoToStderr(true);
        givenWords.erase(verbose);
    }
    if (auto lang = std::find(givenWords.begin(), givenWords.end(), "--lang"); lang != givenWords.end() && lang + 1 != givenWords.end()) {
        L10n::setTransientOverride(L10n::languageFromRawValue(*(lang + 1)).value_or(Language::system));
        givenWords.erase(lang, lang + 2);
    }
    // Resetting command and asJson lets a second run in the same process start without the
    // previous run's command or mode.
    command = {};
    asJson = false;
    if (auto option = std::find(givenWords.begin(), givenWords.end(), "--json"); option != givenWords.end()) {
        asJson = true;
        givenWords.erase(option);
    }
    // The few lines the machine prints itself (no display server, no access
    // to a bus) speak the run's language too.
    os::setChineseMessages(L10n::isChinese());
    // Registered before any handler runs, since a command's first use of the machine can fail.
    os::setMachineFailureReport(reportMachineFailure);
    if (fallback) {
        auto line = L10n::t("halvanectl: 没有找到桌面会话（DISPLAY 和 WAYLAND_DISPLAY 都没有设置），使用模拟的桌面。设 "
                            "HALVANE_MACHINE=rig 选择它并不再提示，或设 HALVANE_MACHINE=x11、gnome 或 kde 驱动桌面。\n",
                            "halvanectl: no desktop session found (neither DISPLAY nor WAYLAND_DISPLAY is set); using the "
                            "simulated desk. Set HALVANE_MACHINE=rig to choose it without this line, or "
                            "HALVANE_MACHINE=x11, gnome or kde to drive a desktop.\n");
        std::fputs(line.c_str(), stderr);
    }
    int status = 0;
    try {
        if (givenWords.empty()) {
            command = "help";
            helpCommand();
        } else {
            const auto& table = dispatchTable();
            auto row = std::find_if(table.begin(), table.end(), [](const Command& c) {
                return std::find(c.words.begin(), c.words.end(), givenWords[0]) != c.words.end();
            });
            // An unknown word fails as a JSON error, or in text mode prints the message, a blank
            // line and the usage with status 1.
            if (row == table.end()) {
                auto message = L10n::t("未知命令：", "Unknown command: ") + givenWords[0];
                if (asJson) json::fail("unknown-command", message);
                print(message);
                print("");
                usage();
                status = 1;
            } else {
                // The row's first word is recorded, so "disconnect" runs as "off".
                command = row->words.front();
                row->handler();
            }
        }
    } catch (const ExitRequest& exit) {
        // ExitRequest carries the status given to exitWith or fail; other exceptions are not
        // caught here.
        status = exit.status;
    }
    // A DDC/CI bus that another process held too long failed the command's
    // transactions: said once, and the run fails.
    if (auto busy = DDCService::busyBus()) {
        // Standard output is flushed first so the bus message comes after the command's own output
        // when both reach one terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "halvanectl: %s\n", os::escapeControlCharacters(*busy).c_str());
        status = 1;
    }
    return finishOutput(status);
}

}  // namespace halvane::cli
