#pragma once
// The platform's user-defaults store: named domains of typed values that
// several programs read and write. Nothing is cached: every read sees what is
// stored now, and every change is one read-modify-write under the store's lock.
#include <functional>
#include <string>

#include "os/PropertyValue.h"

namespace halvane::os {

struct DefaultsUpdate {
    bool saved = false;
    // What went wrong, or what had to be done to save (for the log); empty when all was well.
    std::string problem;
};

// A change to the whole domain that may refuse: it returns why (one line, in
// the run's language), and nothing is written then; empty to go on.
using RefusableChange = std::function<std::string(PropertyDictionary&)>;

class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    // The whole domain; storage that cannot be read counts as empty.
    virtual PropertyDictionary snapshot() = 0;
    virtual DefaultsUpdate updateUnlessRefused(const RefusableChange& change) = 0;
    DefaultsUpdate update(const std::function<void(PropertyDictionary&)>& change) {
        return updateUnlessRefused([&](PropertyDictionary& values) {
            change(values);
            return std::string();
        });
    }
    // Removes the whole domain from storage; false when some of it is left.
    virtual bool removePersistentDomain() {
        return update([](PropertyDictionary& values) { values.clear(); }).saved;
    }
};

}  // namespace halvane::os
