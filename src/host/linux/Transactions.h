#pragma once
// The open display-configuration transactions of a desktop's window server:
// each handle holds the changes staged on it until it completes or is
// cancelled. The desktop works the changes out when it completes, and tells
// the watchers of reconfigurations what changed.
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "os/EntryPoints.h"
#include "os/WindowServer.h"

namespace halvane::host {

template <typename Change>
class Transactions {
public:
    // A new handle; false when there is nowhere to put it.
    bool begin(CGDisplayConfigRef* config) {
        if (config == nullptr) return false;
        auto staged = std::make_unique<Staged>();
        *config = reinterpret_cast<CGDisplayConfigRef>(staged.get());
        open_.emplace(staged.get(), std::move(staged));
        return true;
    }
    // False when the handle is not an open transaction.
    bool stage(CGDisplayConfigRef config, Change change) {
        auto it = open_.find(reinterpret_cast<Staged*>(config));
        if (it == open_.end()) return false;
        it->second->changes.push_back(std::move(change));
        return true;
    }
    bool cancel(CGDisplayConfigRef config) { return open_.erase(reinterpret_cast<Staged*>(config)) == 1; }
    // The changes of a transaction that completes, which is then closed;
    // absent when the handle is not an open transaction.
    std::optional<std::vector<Change>> complete(CGDisplayConfigRef config) {
        auto it = open_.find(reinterpret_cast<Staged*>(config));
        if (it == open_.end()) return std::nullopt;
        auto changes = std::move(it->second->changes);
        open_.erase(it);
        return changes;
    }

private:
    struct Staged {
        std::vector<Change> changes;
    };
    std::map<Staged*, std::unique_ptr<Staged>> open_;
};

// Calls each callback (begin, then end) for every display whose state differs
// between two looks at the displays; a display missing from `before` was seen
// as a default `Seen`.
template <typename Key, typename Seen>
void announceChanges(const std::map<Key, Seen>& before, const std::map<Key, Seen>& after,
                     const std::vector<os::WindowServer::ReconfigurationCallback>& callbacks) {
    for (const auto& [id, seen] : after) {
        auto was = before.find(id);
        if ((was != before.end() ? was->second : Seen{}) == seen) continue;
        for (const auto& callback : callbacks) {
            callback(static_cast<os::DisplayID>(id), os::kReconfigurationBeginFlag);
            callback(static_cast<os::DisplayID>(id), 0);
        }
    }
}

}  // namespace halvane::host
