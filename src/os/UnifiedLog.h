#pragma once
#include <string_view>

namespace halvane::os {

enum class LogType { error, info, debug };

// The operating system's own log, where every diagnostic entry also goes.
class UnifiedLog {
public:
    virtual ~UnifiedLog() = default;
    virtual bool isEnabled(LogType type) = 0;
    virtual void write(LogType type, std::string_view subsystem, std::string_view category,
                       std::string_view message) = 0;
};

// The system journal, through syslog(3).
class SyslogUnifiedLog final : public UnifiedLog {
public:
    bool isEnabled(LogType type) override;
    void write(LogType type, std::string_view subsystem, std::string_view category,
               std::string_view message) override;
};

}  // namespace halvane::os
