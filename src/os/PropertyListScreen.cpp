/*
 * Decides whether property-list bytes may be handed to libplist. Bytes starting with the binary
 * magic go to BinaryScreen, which reads the trailer, checks the widths and the offset table's
 * bounds, then walks the object graph depth-first with an explicit stack, keeping each object's
 * visit state, nesting depth and expanded node count. All other bytes go to xmlSafe, a tag scanner
 * that tracks element depth. Both answer false at the first thing out of bounds, cyclic, too deep,
 * too large or holding a NUL, and neither builds any values.
 */
#include "os/PropertyListScreen.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace halvane::os {
namespace {

// ---- Binary property lists -------------------------------------------------
// "bplist00", the objects, a table of their offsets, and a 32-byte trailer:
// six unused bytes, the width of an offset, the width of a reference, then the
// object count, the top object and the table's offset as 64-bit big-endian.

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    // Reads `width` bytes from `at` as an unsigned big-endian number; bytes 01 02 with width 2
    // give 0x0102 = 258.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

class BinaryScreen {
public:
    explicit BinaryScreen(std::string_view bytes) : bytes_(bytes) {}

    bool run() {
        // Eight bytes of magic plus the 32-byte trailer is the smallest list there can be; the
        // trailer fields are read from fixed positions in the last 32 bytes.
        if (bytes_.size() < 8 + 32) return false;
        auto trailer = bytes_.size() - 32;
        offsetWidth_ = static_cast<unsigned char>(bytes_[trailer + 6]);
        refWidth_ = static_cast<unsigned char>(bytes_[trailer + 7]);
        count_ = bigEndian(bytes_, trailer + 8, 8);
        auto top = bigEndian(bytes_, trailer + 16, 8);
        table_ = bigEndian(bytes_, trailer + 24, 8);
        if (offsetWidth_ < 1 || offsetWidth_ > 8 || refWidth_ < 1 || refWidth_ > 8) return false;
        // Empty lists, lists over the node limit and top objects outside the table are refused
        // before any per-object vector is sized by count_.
        if (count_ == 0 || count_ > kMaxPropertyListNodes || top >= count_) return false;
        // The table must start after the magic, end before the trailer and hold count_ entries:
        // 2-byte offsets for 10 objects need at least 20 bytes before the trailer. Dividing
        // instead of multiplying keeps the check from overflowing.
        if (table_ < 8 || table_ > trailer || (trailer - table_) / offsetWidth_ < count_) return false;
        state_.assign(count_, State::unseen);
        depth_.assign(count_, 0);
        nodes_.assign(count_, 0);
        return walk(top);
    }

private:
    // open means the object is on the walk's stack, so meeting it again is a cycle; done means its
    // depth and node count are final.
    enum class State : std::uint8_t { unseen, open, done };

    struct Object {
        std::size_t refs = 0;      // where the references of a container start
        std::uint64_t children = 0;  // how many references it holds
    };

    // next is the reference to read next, deepest the greatest child depth so far, nodes the
    // expanded count including the container itself.
    struct Frame {
        std::uint64_t index;
        Object object;
        std::uint64_t next = 0;
        std::uint64_t deepest = 0;
        std::uint64_t nodes = 1;
    };

    // Checks one object; a container's references are left to the walk.
    std::optional<Object> inspect(std::uint64_t index) {
        auto at = bigEndian(bytes_, table_ + index * offsetWidth_, offsetWidth_);
        if (at < 8 || at >= table_) return std::nullopt;
        auto marker = static_cast<unsigned char>(bytes_[at]);
        unsigned type = marker >> 4;
        std::uint64_t length = marker & 0x0F;
        std::size_t payload = at + 1;
        bool sized = type == 0x4 || type == 0x5 || type == 0x6 || type == 0xA || type == 0xC || type == 0xD;
        // Marker 0x5F followed by 0x11 0x01 0x00 is an ASCII string of 256 characters, and its
        // payload starts four bytes after the marker.
        if (sized && length == 0x0F) {
            // The length follows as an integer object of 1, 2, 4 or 8 bytes.
            if (payload >= table_) return std::nullopt;
            auto lengthMarker = static_cast<unsigned char>(bytes_[payload]);
            if ((lengthMarker >> 4) != 0x1 || (lengthMarker & 0x0F) > 3) return std::nullopt;
            std::size_t width = std::size_t{1} << (lengthMarker & 0x0F);
            if (table_ - payload - 1 < width) return std::nullopt;
            length = bigEndian(bytes_, payload + 1, width);
            payload += 1 + width;
        }
        // Bytes left between the payload and the offset table; zero when the payload already lies
        // at or past the table.
        std::size_t room = table_ - std::min<std::size_t>(payload, table_);
        Object object;
        switch (type) {
            case 0x5:  // ASCII string
                if (length > room) return std::nullopt;
                if (bytes_.substr(payload, length).find('\0') != std::string_view::npos) return std::nullopt;
                break;
            case 0x6:  // UTF-16 string
                // UTF-16 lengths count 2-byte units; a unit whose two bytes are both zero is the
                // NUL that libplist asserts on.
                if (length > room / 2) return std::nullopt;
                for (std::size_t i = 0; i < length; ++i)
                    if (bytes_[payload + 2 * i] == '\0' && bytes_[payload + 2 * i + 1] == '\0') return std::nullopt;
                break;
            case 0xA:  // array
            case 0xC:  // set
            case 0xD:  // dictionary: the keys' references, then the values'
                // A dictionary of n pairs holds 2n references; this guard stops the doubling from
                // wrapping.
                if (type == 0xD && length > UINT64_MAX / 2) return std::nullopt;
                object.children = type == 0xD ? length * 2 : length;
                // Every reference must fit before the table at refWidth_ bytes each, because the
                // walk reads them from refs with no further check.
                if (object.children > room / refWidth_) return std::nullopt;
                object.refs = payload;
                break;
            default:
                break;
        }
        return object;
    }

    // Depth-first without recursion; each object is inspected once and its
    // nesting and node count remembered for every further reference.
    bool walk(std::uint64_t top) {
        auto first = inspect(top);
        if (!first) return false;
        std::vector<Frame> stack;
        stack.push_back({top, *first});
        state_[top] = State::open;
        while (!stack.empty()) {
            auto& frame = stack.back();
            if (frame.next < frame.object.children) {
                auto child = bigEndian(bytes_, frame.object.refs + frame.next * refWidth_, refWidth_);
                ++frame.next;
                // A done child is a shared object that has already been measured. Its stored depth
                // and node count are added again for this reference, which is how repeated copies
                // are counted.
                if (child >= count_ || state_[child] == State::open) return false;  // out of range, or a cycle
                if (state_[child] == State::unseen) {
                    auto object = inspect(child);
                    if (!object) return false;
                    // Empty arrays, sets and dictionaries have no references but still add a level
                    // of nesting, so they are pushed too.
                    if (object->children > 0 || isContainer(child)) {
                        // The stack holds every open ancestor, so its size is the nesting of the
                        // child about to be pushed.
                        if (stack.size() > static_cast<std::size_t>(kMaxNesting)) return false;
                        state_[child] = State::open;
                        stack.push_back({child, *object});
                        continue;
                    }
                    state_[child] = State::done;
                    nodes_[child] = 1;
                }
                frame.deepest = std::max(frame.deepest, depth_[child]);
                // Saturating at one past the limit keeps heavily shared objects from overflowing
                // the sum while still failing the later check.
                frame.nodes = std::min(frame.nodes + nodes_[child], std::uint64_t{kMaxPropertyListNodes} + 1);
                continue;
            }
            // Copied first because pop_back invalidates the reference. Depth is one more than the
            // deepest child: a leaf counts 0, an array of strings 1, and an array holding an empty
            // array 2.
            auto done = frame;
            stack.pop_back();
            depth_[done.index] = done.deepest + 1;
            nodes_[done.index] = done.nodes;
            state_[done.index] = State::done;
            if (depth_[done.index] > static_cast<std::uint64_t>(kMaxNesting) || done.nodes > kMaxPropertyListNodes)
                return false;
            if (!stack.empty()) {
                auto& parent = stack.back();
                parent.deepest = std::max(parent.deepest, depth_[done.index]);
                parent.nodes = std::min(parent.nodes + done.nodes, std::uint64_t{kMaxPropertyListNodes} + 1);
            }
        }
        return true;
    }

    bool isContainer(std::uint64_t index) const {
        auto at = bigEndian(bytes_, table_ + index * offsetWidth_, offsetWidth_);
        unsigned type = static_cast<unsigned char>(bytes_[at]) >> 4;
        return type == 0xA || type == 0xC || type == 0xD;
    }

    // A view, so the caller's bytes must outlive the screen.
    std::string_view bytes_;
    std::size_t offsetWidth_ = 0, refWidth_ = 0;
    std::uint64_t count_ = 0, table_ = 0;
    std::vector<State> state_;
    std::vector<std::uint64_t> depth_;
    std::vector<std::uint64_t> nodes_;
};

// ---- XML property lists ----------------------------------------------------

// The index just past `terminator` from `from`; absent when it never comes.
std::optional<std::size_t> pastText(std::string_view xml, std::size_t from, std::string_view terminator) {
    auto at = xml.find(terminator, from);
    if (at == std::string_view::npos) return std::nullopt;
    return at + terminator.size();
}

bool xmlSafe(std::string_view xml) {
    // XML has no NUL character, and libplist asserts on one inside a string.
    if (xml.find('\0') != std::string_view::npos) return false;
    // The plist element, the nested containers, and a value inside the deepest.
    constexpr int deepest = kMaxNesting + 2;
    int depth = 0;
    // Each step jumps from one '<' to just past the end of that markup; character data between
    // tags is only checked for NUL.
    for (std::size_t i = xml.find('<'); i != std::string_view::npos; i = xml.find('<', i)) {
        auto rest = xml.substr(i);
        std::optional<std::size_t> next;
        if (rest.starts_with("<!--")) {
            // Comments, CDATA sections and processing instructions never change depth, even when
            // they contain '<' or '>'.
            next = pastText(xml, i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            next = pastText(xml, i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            next = pastText(xml, i + 2, "?>");
        } else if (rest.starts_with("<!")) {
            // A declaration, with an internal subset in brackets if any.
            int brackets = 0;
            // A '>' inside a bracketed internal subset does not end the declaration.
            for (auto k = i + 2; k < xml.size() && !next; ++k) {
                if (xml[k] == '[') ++brackets;
                else if (xml[k] == ']') --brackets;
                else if (xml[k] == '>' && brackets <= 0) next = k + 1;
            }
        } else if (rest.starts_with("</")) {
            next = pastText(xml, i + 2, ">");
            // Clamped at zero so stray closing tags cannot push depth below the start.
            depth = std::max(0, depth - 1);
        } else {
            char quote = 0;
            // A '>' inside a quoted attribute value does not end the tag.
            for (auto k = i + 1; k < xml.size() && !next; ++k) {
                if (quote != 0) {
                    if (xml[k] == quote) quote = 0;
                } else if (xml[k] == '"' || xml[k] == '\'') {
                    quote = xml[k];
                } else if (xml[k] == '>') {
                    next = k + 1;
                    // Self-closing elements such as <true/> add no level. With kMaxNesting at 256,
                    // opening a 259th unclosed element is refused.
                    if (xml[k - 1] != '/' && ++depth > deepest) return false;
                }
            }
        }
        // Markup that never ends is refused rather than skipped.
        if (!next) return false;
        i = *next;
    }
    return true;
}

}  // namespace

bool safeToParse(std::string_view bytes) {
    // Only the binary magic selects the binary screen; any other bytes, empty ones included, are
    // judged as XML.
    if (bytes.starts_with("bplist00")) return BinaryScreen(bytes).run();
    return xmlSafe(bytes);
}

}  // namespace halvane::os
