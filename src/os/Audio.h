#pragma once
// CoreAudio's object model: properties addressed by (selector, scope,
// element) on audio objects, read and written as bytes, with listeners.
// Numbers travel in the machine's byte order; text properties (a device's
// name and UID) travel as UTF-8 bytes without a terminator, where the
// platform hands out a string object.
#include <cstdint>
#include <functional>

namespace halvane::os {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

// A four-character code such as 'dev#', as CoreAudio spells its selectors.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return static_cast<std::uint32_t>(code[0]) << 24 | static_cast<std::uint32_t>(code[1]) << 16 |
           static_cast<std::uint32_t>(code[2]) << 8 | static_cast<std::uint32_t>(code[3]);
}

struct AudioPropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = fourCC("glob");
    std::uint32_t element = 0;
};

inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCC("who?"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCC("!obj"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourCC("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourCC("nope"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCC("what"));

// A stream configuration ('slay'): a count, then that many buffers.
struct AudioBuffer {
    std::uint32_t mNumberChannels = 0;
    std::uint32_t mDataByteSize = 0;
    void* mData = nullptr;
};
struct AudioBufferList {
    std::uint32_t mNumberBuffers = 0;
    AudioBuffer mBuffers[1];
};

class Audio {
public:
    virtual ~Audio() = default;
    virtual bool hasProperty(AudioObjectID object, const AudioPropertyAddress& address) = 0;
    virtual OSStatus propertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                      std::uint32_t& size) = 0;
    // `size` holds the buffer's size on entry and the bytes written on return.
    virtual OSStatus propertyData(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& size,
                                  void* data) = 0;
    virtual OSStatus setPropertyData(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t size,
                                     const void* data) = 0;
    virtual OSStatus addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                         std::function<void()> listener) = 0;
};

}  // namespace halvane::os
