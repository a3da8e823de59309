#pragma once
// The displays this program switched off in software, so that they can be
// named and turned back on later, and so that records of displays that came
// back by other means are dropped. Kept in the shared defaults suite under
// "offDisplays" as JSON data, read and written whole on every operation.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/displays/DisplayModel.h"
#include "os/PropertyValue.h"

namespace halvane {

struct OffRecord {
    enum class Reason { manual, automatic, commandLine };

    std::string key;            // the display's persistent key when it was switched off
    DisplayID displayID = 0;    // its display ID then
    std::string name;           // its name then
    Reason reason = Reason::manual;
    std::int64_t slot = 0;      // the caller's number: the command line stores how many displays were online
    bool keyWasShared = false;  // several online displays had this key, so it does not identify the display
    std::chrono::system_clock::time_point date;
    // The stored date, in seconds since 2001-01-01, when it lies beyond what
    // `date` can hold (which is then the nearest time it can): written back as
    // it was, so that a write never moves another record's date.
    std::optional<double> storedDate = std::nullopt;

    // Key, "#", display ID: what records are compared and removed by.
    std::string id() const;

    friend bool operator==(const OffRecord&, const OffRecord&) = default;
};

namespace OffRecordReasons {
inline constexpr OffRecord::Reason all[] = {OffRecord::Reason::manual, OffRecord::Reason::automatic,
                                            OffRecord::Reason::commandLine};
std::string rawValue(OffRecord::Reason reason);
std::optional<OffRecord::Reason> fromRawValue(std::string_view raw);
}  // namespace OffRecordReasons

class OffDisplayStore {
public:
    static OffDisplayStore& shared();
    static constexpr const char* defaultsKey = "offDisplays";

    // Every record, in stored order; an unreadable value reads as none.
    std::vector<OffRecord> records();
    // The records a snapshot of the suite holds, alike.
    static std::vector<OffRecord> recordsIn(const os::PropertyDictionary& suite);
    // Replaces any record of the same display ID or identity, then appends.
    // Each false when the change could not be stored (Defaults::lastProblem()).
    bool add(const OffRecord& record);
    bool remove(const OffRecord& record);
    bool removeAll();
    // Drops the records of displays that are back (by display ID, or by key
    // when the key was not shared) and returns the rest.
    std::vector<OffRecord> reconcile(const std::vector<DisplayInfo>& active);
    // The records of displays that are not back, without changing the store.
    static std::vector<OffRecord> stillOff(std::vector<OffRecord> records, const std::vector<DisplayInfo>& active);

    // The stored form: compact JSON text of an array of records.
    static std::string encode(const std::vector<OffRecord>& records);
    // Absent when the text is not an array of complete, valid records.
    static std::optional<std::vector<OffRecord>> decode(std::string_view text);

private:
    std::mutex lock_;
};

}  // namespace halvane
