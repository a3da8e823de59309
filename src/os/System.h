#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvane::os {

struct OSVersion {
    int major = 0, minor = 0, patch = 0;
};

// Facts about the machine and the user: home folder, preferred languages,
// sysctl values, the operating-system version and the file system's contents.
class System {
public:
    virtual ~System() = default;
    virtual std::filesystem::path homeDirectory() = 0;
    // Where the tool keeps its files on this machine: the folder of the
    // settings suite, the diagnostic log's folder, and its caches. By default
    // the folders of the platform the tool was made for, under the home folder.
    virtual std::filesystem::path preferencesFolder() { return homeDirectory() / "Library" / "Preferences"; }
    virtual std::filesystem::path logFolder() { return homeDirectory() / "Library" / "Logs" / "Halvane"; }
    virtual std::filesystem::path cacheFolder() { return homeDirectory() / "Library" / "Caches" / "com.tarnwick.halvane"; }
    // The user's preferred languages as language tags, most preferred first (zh-Hans-CN, en-GB).
    virtual std::vector<std::string> preferredLanguages() = 0;
    virtual std::optional<std::string> sysctlString(const std::string& name) = 0;
    // A sysctl value read as a 32-bit integer; absent when it cannot be read.
    virtual std::optional<std::int32_t> sysctlInt32(const std::string& name) = 0;
    virtual OSVersion operatingSystemVersion() = 0;
    // Whether something exists at an absolute path of the machine's file system.
    virtual bool fileExists(const std::string& path) = 0;
    // Whether the operating system is the one the messages name by default;
    // elsewhere they name the desktop instead ("handed back to the desktop").
    virtual bool isMacOS() { return true; }
};

// The preferred-language list of a POSIX process, read from LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG in that order of precedence (zh_CN.UTF-8 becomes zh-CN).
std::vector<std::string> preferredLanguagesFromEnvironment();

// $HOME, or the password database's home folder when HOME is unset.
std::filesystem::path homeDirectoryFromEnvironment();

// A folder of the XDG base directories for this tool: the variable's value
// when it is an absolute path, else `fallback` under the home folder; then
// "halvane" ($XDG_CONFIG_HOME/halvane, ~/.config/halvane).
std::filesystem::path xdgFolder(const char* variable, const char* fallback);

}  // namespace halvane::os
