// The audio property model served from a PulseAudio daemon of the test's own:
// selectors, byte layouts, object IDs, levels as the server's tools read them,
// mute, the default output, listeners, and a server that is not there.
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "PulseServer.h"
#include "host/linux/PulseAudioDevices.h"

namespace halvane::test {
namespace {

using host::PulseAudioDevices;
using os::fourCC;
using namespace std::chrono_literals;

// The two scopes used in property addresses. The output scope carries stream layout, volume and
// mute; the global scope carries everything else here.
constexpr std::uint32_t kGlobal = fourCC("glob");
constexpr std::uint32_t kOutput = fourCC("outp");

// The loopback sink has only a description, with no bus or form factor, which the transport checks
// below expect to read as "virt".
const std::vector<PulseServer::Sink>& displayAndSpeakers() {
    static const std::vector<PulseServer::Sink> sinks = {
        {"display_hdmi", {{"device.description", "DUMMY0 HDMI"}, {"device.bus", "hdmi"}}},
        {"speakers", {{"device.description", "Speakers"}, {"device.bus", "pci"}, {"device.form_factor", "internal"}}},
        {"loopback", {{"device.description", "Loopback"}}},
    };
    return sinks;
}

// A daemon and the client environment pointing at it, for one test.
class PulseAudioDevicesTest : public ::testing::Test {
protected:
    // Each test gets its own daemon. A GTEST_SKIP inside SetUp skips the test body, but TearDown
    // still runs.
    void SetUp() override {
        std::string why;
        server = PulseServer::start(displayAndSpeakers(), why);
        if (!server) GTEST_SKIP() << "no PulseAudio daemon: " << why;
        ::setenv("PULSE_SERVER", server->address().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("PULSE_SERVER"); }

    // Turns a sink name into the model's object ID: the server's index plus kSinkObjectBase.
    // EXPECT is used because ASSERT cannot be used in a function that returns a value. A missing
    // sink records a failure but still returns a number.
    os::AudioObjectID idOf(const std::string& sink) const {
        auto index = server->sinkIndex(sink);
        EXPECT_GE(index, 0) << sink;
        return static_cast<os::AudioObjectID>(index) + PulseAudioDevices::kSinkObjectBase;
    }

    std::unique_ptr<PulseServer> server;
};

// Reads a property in two steps, size first and then data. It shrinks the buffer to the size
// propertyData reports, returns empty on any failure, and hands back the status when one is asked
// for.
std::vector<std::uint8_t> bytes(os::Audio& audio, os::AudioObjectID object, os::AudioPropertyAddress address,
                                os::OSStatus* status = nullptr) {
    std::uint32_t size = 0;
    auto result = audio.propertyDataSize(object, address, size);
    std::vector<std::uint8_t> data(size);
    if (result == os::kAudioHardwareNoError) result = audio.propertyData(object, address, size, data.data());
    if (status != nullptr) *status = result;
    if (result != os::kAudioHardwareNoError) return {};
    data.resize(size);
    return data;
}

// Reads a fixed-size value. A reply whose size differs from sizeof(T) counts as absent, just like
// an error status.
template <class T>
std::optional<T> value(os::Audio& audio, os::AudioObjectID object, os::AudioPropertyAddress address) {
    T out{};
    std::uint32_t size = sizeof out;
    if (audio.propertyData(object, address, size, &out) != os::kAudioHardwareNoError || size != sizeof out)
        return std::nullopt;
    return out;
}

// Writes a value using its own size. Passing a float or a uint32 picks the property's expected
// width.
template <class T>
os::OSStatus write(os::Audio& audio, os::AudioObjectID object, os::AudioPropertyAddress address, T data) {
    return audio.setPropertyData(object, address, sizeof data, &data);
}

std::string textOf(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }

// Copies the native-order 32-bit word at offset. Reading past the end gives 0 instead of reading
// out of bounds.
std::uint32_t wordAt(const std::vector<std::uint8_t>& data, std::size_t offset) {
    std::uint32_t word = 0;
    if (offset + sizeof word <= data.size()) std::memcpy(&word, data.data() + offset, sizeof word);
    return word;
}

TEST_F(PulseAudioDevicesTest, ServesEachSinkAsAnOutputDevice) {
    PulseAudioDevices audio;
    auto hdmi = idOf("display_hdmi"), speakers = idOf("speakers"), loopback = idOf("loopback");

    // One 4-byte ID per sink, in server order: three sinks give 12 bytes.
    auto ids = bytes(audio, os::kAudioObjectSystemObject, {fourCC("dev#"), kGlobal, 0});
    ASSERT_EQ(ids.size(), 12u);
    EXPECT_EQ(wordAt(ids, 0), hdmi);
    EXPECT_EQ(wordAt(ids, 4), speakers);
    EXPECT_EQ(wordAt(ids, 8), loopback);
    // The first sink is the default output because PulseServer::start made it so.
    EXPECT_EQ(value<std::uint32_t>(audio, os::kAudioObjectSystemObject, {fourCC("dOut"), kGlobal, 0}), hdmi);

    struct Case {
        os::AudioObjectID id;
        const char* name;
        const char* uid;
        std::uint32_t transport;
    };
    for (const auto& c : {Case{hdmi, "DUMMY0 HDMI", "display_hdmi", fourCC("hdmi")},
                          Case{speakers, "Speakers", "speakers", fourCC("bltn")},
                          Case{loopback, "Loopback", "loopback", fourCC("virt")}}) {
        SCOPED_TRACE(c.uid);
        // Text without a terminator.
        EXPECT_EQ(textOf(bytes(audio, c.id, {fourCC("lnam"), kGlobal, 0})), c.name);
        EXPECT_EQ(textOf(bytes(audio, c.id, {fourCC("uid "), kGlobal, 0})), c.uid);
        EXPECT_EQ(value<std::uint32_t>(audio, c.id, {fourCC("tran"), kGlobal, 0}), c.transport);
        // One buffer of two channels: the count, then the buffer at its aligned place.
        auto streams = bytes(audio, c.id, {fourCC("slay"), kOutput, 0});
        // The size is the offset of mBuffers plus exactly one AudioBuffer, so the count is
        // followed by padding up to the buffer's alignment.
        ASSERT_EQ(streams.size(), offsetof(os::AudioBufferList, mBuffers) + sizeof(os::AudioBuffer));
        EXPECT_EQ(wordAt(streams, 0), 1u);
        EXPECT_EQ(wordAt(streams, offsetof(os::AudioBufferList, mBuffers)), 2u);
        // Element 0 carries the main level under "vmvc". Elements 1 and 2 carry the two channels
        // under "volm".
        for (std::uint32_t element : {0u, 1u, 2u})
            EXPECT_TRUE(audio.hasProperty(c.id, {fourCC(element == 0 ? "vmvc" : "volm"), kOutput, element}));
        EXPECT_TRUE(audio.hasProperty(c.id, {fourCC("mute"), kOutput, 0}));
    }

    // What the model does not have.
    os::OSStatus status = 0;
    // hdmi + 100 is no sink, so the object itself is rejected.
    bytes(audio, hdmi + 100, {fourCC("lnam"), kGlobal, 0}, &status);
    EXPECT_EQ(status, os::kAudioHardwareBadObjectError);
    // Element 3 is past the two channels, so the property is unknown rather than the object.
    bytes(audio, hdmi, {fourCC("volm"), kOutput, 3}, &status);
    EXPECT_EQ(status, os::kAudioHardwareUnknownPropertyError);
    // The per-channel property is not offered on element 0, and the main level is not offered in
    // the global scope.
    EXPECT_FALSE(audio.hasProperty(hdmi, {fourCC("volm"), kOutput, 0}));
    EXPECT_FALSE(audio.hasProperty(hdmi, {fourCC("vmvc"), kGlobal, 0}));
    EXPECT_FALSE(audio.hasProperty(os::kAudioObjectSystemObject, {fourCC("lnam"), kGlobal, 0}));
    EXPECT_FALSE(audio.hasProperty(7, {fourCC("lnam"), kGlobal, 0}));
    // A 3-byte buffer cannot hold the name. The read fails with a size error instead of truncating
    // the name.
    std::uint32_t small = 3;
    char tiny[3];
    EXPECT_EQ(audio.propertyData(hdmi, {fourCC("lnam"), kGlobal, 0}, small, tiny),
              os::kAudioHardwareBadPropertySizeError);
}

// Levels from 0 to 1 map linearly onto the percent pactl prints. Out-of-range writes are clamped:
// 1.5 reads back as 1 (100%) and -0.2 as 0 (0%). NaN is refused, as is a 2-byte write.
TEST_F(PulseAudioDevicesTest, LevelsAreLinearInTheServersVolumeScale) {
    PulseAudioDevices audio;
    auto hdmi = idOf("display_hdmi");
    const os::AudioPropertyAddress main{fourCC("vmvc"), kOutput, 0};
    struct Case {
        float level;
        const char* shown;  // by pactl, on every channel
        float readBack;
    };
    for (const auto& c : {Case{0.3f, "30%", 0.3f}, Case{0.0f, "0%", 0.0f}, Case{1.0f, "100%", 1.0f},
                          Case{0.55f, "55%", 0.55f}, Case{1.5f, "100%", 1.0f}, Case{-0.2f, "0%", 0.0f}}) {
        SCOPED_TRACE(c.level);
        ASSERT_EQ(write(audio, hdmi, main, c.level), os::kAudioHardwareNoError);
        EXPECT_EQ(server->volumePercent("display_hdmi"), c.shown);
        auto level = value<float>(audio, hdmi, main);
        ASSERT_TRUE(level);
        EXPECT_NEAR(*level, c.readBack, 1e-4);
    }
    EXPECT_EQ(write(audio, hdmi, main, std::numeric_limits<float>::quiet_NaN()),
              os::kAudioHardwareIllegalOperationError);
    EXPECT_EQ(audio.setPropertyData(hdmi, main, 2, "\0\0"), os::kAudioHardwareBadPropertySizeError);

    // One channel at a time; the main level is their average.
    ASSERT_EQ(write(audio, hdmi, main, 0.3f), os::kAudioHardwareNoError);
    ASSERT_EQ(write(audio, hdmi, {fourCC("volm"), kOutput, 1}, 0.5f), os::kAudioHardwareNoError);
    auto shown = server->pactl({"get-sink-volume", "display_hdmi"}).out;
    EXPECT_NE(shown.find("front-left: 32768 /  50%"), std::string::npos) << shown;
    EXPECT_NE(shown.find("front-right: 19661 /  30%"), std::string::npos) << shown;
    EXPECT_NEAR(value<float>(audio, hdmi, {fourCC("volm"), kOutput, 2}).value_or(-1), 0.3f, 1e-4);
    // The main level is the channels' average: (0.5 + 0.3) / 2 = 0.4.
    EXPECT_NEAR(value<float>(audio, hdmi, main).value_or(-1), 0.4f, 1e-4);

    // Boosted above 100 % by another program: the level reads as full.
    ASSERT_EQ(server->pactl({"set-sink-volume", "display_hdmi", "150%"}).status, 0);
    // A level above 100% set by pactl reads back clamped to exactly 1.0.
    EXPECT_EQ(value<float>(audio, hdmi, main), 1.0f);
}

TEST_F(PulseAudioDevicesTest, MuteAndTheDefaultOutputAreWrittenToTheServer) {
    PulseAudioDevices audio;
    auto hdmi = idOf("display_hdmi"), speakers = idOf("speakers");
    const os::AudioPropertyAddress mute{fourCC("mute"), kOutput, 0};
    // Mute is written as a uint32, 1 or 0. Only the addressed sink changes on the server.
    ASSERT_EQ(write<std::uint32_t>(audio, hdmi, mute, 1), os::kAudioHardwareNoError);
    EXPECT_EQ(server->mute("display_hdmi"), "yes");
    EXPECT_EQ(server->mute("speakers"), "no");
    EXPECT_EQ(value<std::uint32_t>(audio, hdmi, mute), 1u);
    ASSERT_EQ(write<std::uint32_t>(audio, hdmi, mute, 0), os::kAudioHardwareNoError);
    EXPECT_EQ(server->mute("display_hdmi"), "no");
    EXPECT_EQ(value<std::uint32_t>(audio, hdmi, mute), 0u);

    const os::AudioPropertyAddress defaultOutput{fourCC("dOut"), kGlobal, 0};
    // Writing an object ID to the system object's default output makes that sink the server's
    // default.
    ASSERT_EQ(write(audio, os::kAudioObjectSystemObject, defaultOutput, speakers), os::kAudioHardwareNoError);
    EXPECT_EQ(server->defaultSink(), "speakers");
    EXPECT_EQ(value<std::uint32_t>(audio, os::kAudioObjectSystemObject, defaultOutput), speakers);
    // An ID that is not a sink is refused, and the server's default stays as it was.
    EXPECT_EQ(write(audio, os::kAudioObjectSystemObject, defaultOutput, speakers + 50),
              os::kAudioHardwareBadObjectError);
    EXPECT_EQ(server->defaultSink(), "speakers");
    // Names and UIDs are the server's to give.
    EXPECT_EQ(write<std::uint32_t>(audio, hdmi, {fourCC("tran"), kGlobal, 0}, 0),
              os::kAudioHardwareIllegalOperationError);
}

// Counts calls of a listener and lets the test wait for the next one.
struct Heard {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    // The returned callback captures this, so the Heard object must still exist whenever the model
    // calls it.
    std::function<void()> listener() {
        return [this] {
            std::lock_guard guard(lock);
            ++calls;
            changed.notify_all();
        };
    }
    // Waits up to 10 s until calls reaches count. The predicate also covers calls that arrived
    // before the wait started. It returns false on timeout.
    bool waitFor(int count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [&] { return calls >= count; });
    }
};

// Each change is made with pactl, another client, so the model learns of it only from the server's
// change events.
TEST_F(PulseAudioDevicesTest, ListenersHearChangesMadeByOtherPrograms) {
    PulseAudioDevices audio;
    auto hdmi = idOf("display_hdmi"), speakers = idOf("speakers");
    const os::AudioPropertyAddress defaultOutput{fourCC("dOut"), kGlobal, 0};

    // The default-output watcher reads the property again from inside its listener.
    Heard output;
    std::optional<std::uint32_t> seen;
    // The callback reads the property again before counting. If that read blocked inside the
    // callback, waitFor would time out. seen is written before count() takes the lock, so it is
    // visible to the test thread once waitFor returns.
    ASSERT_EQ(audio.addPropertyListener(os::kAudioObjectSystemObject, defaultOutput,
                                        [&, count = output.listener()] {
                                            seen = value<std::uint32_t>(audio, os::kAudioObjectSystemObject,
                                                                        defaultOutput);
                                            count();
                                        }),
              os::kAudioHardwareNoError);
    Heard volume;
    ASSERT_EQ(audio.addPropertyListener(hdmi, {fourCC("vmvc"), kOutput, 0}, volume.listener()),
              os::kAudioHardwareNoError);
    Heard muted;
    ASSERT_EQ(audio.addPropertyListener(speakers, {fourCC("mute"), kOutput, 0}, muted.listener()),
              os::kAudioHardwareNoError);

    ASSERT_EQ(server->pactl({"set-default-sink", "speakers"}).status, 0);
    ASSERT_TRUE(output.waitFor(1));
    EXPECT_EQ(seen, speakers);
    ASSERT_EQ(server->pactl({"set-sink-volume", "display_hdmi", "20%"}).status, 0);
    ASSERT_TRUE(volume.waitFor(1));
    ASSERT_EQ(server->pactl({"set-sink-mute", "speakers", "1"}).status, 0);
    ASSERT_TRUE(muted.waitFor(1));
    // A volume change is no change of the default output, nor of the speakers' mute.
    EXPECT_EQ(output.calls, 1);
    EXPECT_EQ(muted.calls, 1);

    // Registration checks the object before anything else, and it rejects an empty callback.
    EXPECT_EQ(audio.addPropertyListener(hdmi + 100, {fourCC("mute"), kOutput, 0}, [] {}),
              os::kAudioHardwareBadObjectError);
    EXPECT_EQ(audio.addPropertyListener(os::kAudioObjectSystemObject, defaultOutput, nullptr),
              os::kAudioHardwareIllegalOperationError);
}

// No server, or one that takes the connection and never answers: every call
// fails with a status, after at most the connection's time limit, and the
// model never asks again.
TEST(PulseAudioDevicesWithoutServer, EveryCallFailsAndNothingHangs) {
    // This folder is never created, so nothing can listen at the socket.
    auto folder = std::filesystem::temp_directory_path() / "halvane-no-pulse-socket";
    ::setenv("PULSE_SERVER", ("unix:" + (folder / "native").string()).c_str(), 1);
    PulseAudioDevices audio;
    std::uint32_t size = 0;
    // Each call below returns a failure status rather than blocking or throwing.
    EXPECT_NE(audio.propertyDataSize(os::kAudioObjectSystemObject, {fourCC("dev#"), kGlobal, 0}, size),
              os::kAudioHardwareNoError);
    EXPECT_FALSE(value<std::uint32_t>(audio, os::kAudioObjectSystemObject, {fourCC("dOut"), kGlobal, 0}));
    EXPECT_FALSE(audio.hasProperty(PulseAudioDevices::kSinkObjectBase, {fourCC("vmvc"), kOutput, 0}));
    EXPECT_NE(write<float>(audio, PulseAudioDevices::kSinkObjectBase, {fourCC("vmvc"), kOutput, 0}, 0.3f),
              os::kAudioHardwareNoError);
    EXPECT_NE(audio.addPropertyListener(os::kAudioObjectSystemObject, {fourCC("dOut"), kGlobal, 0}, [] {}),
              os::kAudioHardwareNoError);
    ::unsetenv("PULSE_SERVER");
}

TEST_F(PulseAudioDevicesTest, AServerThatNeverAnswersIsGivenUpOn) {
    // SIGSTOP leaves the daemon holding its socket without ever answering. The scope ends the
    // model while the daemon is still stopped, so its teardown cannot wait on a reply either.
    // resume then restores the daemon for TearDown.
    server->pause();
    {
        PulseAudioDevices audio;
        std::uint32_t size = 0;
        EXPECT_NE(audio.propertyDataSize(os::kAudioObjectSystemObject, {fourCC("dev#"), kGlobal, 0}, size),
                  os::kAudioHardwareNoError);
        EXPECT_FALSE(value<std::uint32_t>(audio, os::kAudioObjectSystemObject, {fourCC("dOut"), kGlobal, 0}));
    }
    server->resume();
}

// The model connects while the daemon is up, then sees it killed. Reads fail, the property
// vanishes, the device list is empty, and writes fail.
TEST_F(PulseAudioDevicesTest, AServerThatGoesAwayLeavesNoDevices) {
    PulseAudioDevices audio;
    auto hdmi = idOf("display_hdmi");
    const os::AudioPropertyAddress main{fourCC("vmvc"), kOutput, 0};
    ASSERT_TRUE(value<float>(audio, hdmi, main));
    server->stop();
    EXPECT_FALSE(value<float>(audio, hdmi, main));
    EXPECT_FALSE(audio.hasProperty(hdmi, main));
    EXPECT_TRUE(bytes(audio, os::kAudioObjectSystemObject, {fourCC("dev#"), kGlobal, 0}).empty());
    EXPECT_NE(write(audio, hdmi, main, 0.3f), os::kAudioHardwareNoError);
}

// Each case pairs sink facts with the expected four-character code. An HDMI or DisplayPort bus,
// port type, profile name or port name wins over a PCI bus with an internal form factor. A speaker
// port or internal form factor gives "bltn", other PCI cards give "pci ", abstract or virtual
// nodes give "virt", and no facts give 0.
TEST(PulseAudioTransport, ComesFromTheSinksBusFormFactorAndPort) {
    struct Case {
        const char* what;
        PulseAudioDevices::SinkFacts facts;
        const char* transport;
    };
    const Case cases[] = {
        {"HDMI bus", {{{"device.bus", "hdmi"}}, false, 0, ""}, "hdmi"},
        {"DisplayPort bus", {{{"device.bus", "DisplayPort"}}, true, 0, ""}, "dprt"},
        {"HDMI port of a PCI card",
         {{{"device.bus", "pci"}, {"device.form_factor", "internal"}}, true, PA_DEVICE_PORT_TYPE_HDMI, "hdmi-output-0"},
         "hdmi"},
        {"HDMI profile", {{{"device.bus", "pci"}, {"device.profile.name", "hdmi-stereo-extra1"}}, true, 0, ""}, "hdmi"},
        {"DisplayPort port name", {{{"device.bus", "pci"}}, true, 0, "displayport-out"}, "dprt"},
        {"Bluetooth", {{{"device.bus", "bluetooth"}, {"device.form_factor", "headphone"}}, true, 0, ""}, "blue"},
        {"USB", {{{"device.bus", "usb"}, {"device.form_factor", "speaker"}}, true, 0, ""}, "usb "},
        {"internal PCI card", {{{"device.bus", "pci"}, {"device.form_factor", "internal"}}, true, 0, ""}, "bltn"},
        {"PCI speakers port",
         {{{"device.bus", "pci"}}, true, PA_DEVICE_PORT_TYPE_SPEAKER, "analog-output-speaker"},
         "bltn"},
        {"other PCI card", {{{"device.bus", "pci"}}, true, PA_DEVICE_PORT_TYPE_LINE, "analog-output-lineout"}, "pci "},
        {"null sink", {{{"device.class", "abstract"}}, false, 0, ""}, "virt"},
        {"PipeWire virtual node", {{{"node.virtual", "true"}}, true, 0, ""}, "virt"},
        {"hardware saying nothing", {{}, true, 0, ""}, "\0\0\0\0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t expected = 0;
        // Packs the four characters with the first in the top byte, the same order fourCC uses.
        // "\0\0\0\0" packs to 0.
        for (int i = 0; i < 4; ++i) expected = expected << 8 | static_cast<unsigned char>(c.transport[i]);
        EXPECT_EQ(PulseAudioDevices::transportOf(c.facts), expected);
    }
}

}  // namespace
}  // namespace halvane::test
