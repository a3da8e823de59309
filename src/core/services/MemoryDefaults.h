#pragma once
// A defaults domain kept in memory for as long as the object lives: where
// values go when no suite can be opened.
#include <functional>
#include <mutex>

#include "os/UserDefaults.h"

namespace halvane {

class MemoryDefaults final : public os::UserDefaults {
public:
    os::PropertyDictionary snapshot() override {
        std::lock_guard lock(mutex_);
        return values_;
    }
    os::DefaultsUpdate updateUnlessRefused(const os::RefusableChange& change) override {
        std::lock_guard lock(mutex_);
        auto values = values_;
        auto refusal = change(values);
        if (!refusal.empty()) return {false, refusal};
        values_ = std::move(values);
        return {true, {}};
    }

private:
    std::mutex mutex_;
    os::PropertyDictionary values_;
};

}  // namespace halvane
