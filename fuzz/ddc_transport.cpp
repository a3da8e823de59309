// The DDC/CI transport over an I2C link whose every answer comes from the
// fuzzer: whether each write is acknowledged, and the bytes of each read.
// Drives a Get VCP Feature read, a write, the capabilities string (then parsed)
// and the EDID block, the way the engines use them.
#include <cstring>
#include <iterator>

#include "FuzzMachine.h"
#include "core/ddc/DDC.h"
#include "core/ddc/DDCCapabilities.h"

namespace {

using namespace halvane;

// Forwards everything to the rig except the I2C link, which the input drives.
class FuzzedLink final : public os::ForwardingPrivateServices {
public:
    explicit FuzzedLink(os::PrivateServices& rig) : ForwardingPrivateServices(rig) {}
    fuzz::Bytes* input = nullptr;

    IOAVServiceRef createAVService(io_service_t) override { return reinterpret_cast<IOAVServiceRef>(&token_); }
    // Acknowledged unless the next input byte is a multiple of 8.
    kern_return_t writeI2C(IOAVServiceRef, std::uint32_t, std::uint32_t, const void* bytes, std::uint32_t) override {
        if (bytes == nullptr || input->left() == 0) return kNoAnswer;
        return (input->byte() & 0x7) == 0 ? kNoAnswer : 0;
    }
    kern_return_t readI2C(IOAVServiceRef, std::uint32_t, std::uint32_t, void* bytes, std::uint32_t length) override {
        if (bytes == nullptr || input->left() == 0) return kNoAnswer;
        auto answer = input->take(length);
        std::memset(bytes, 0, length);
        std::memcpy(bytes, answer.data(), answer.size());
        return 0;
    }

private:
    static constexpr kern_return_t kNoAnswer = static_cast<kern_return_t>(0xe00002ed);
    int token_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzedLink link(fuzz::machine());
    os::setActivePrivateServices(&link);
    fuzz::Bytes input(data, size);
    link.input = &input;
    auto service = DDCService::create(0x2000);
    if (service == nullptr) __builtin_trap();
    auto which = input.byte();
    (void)service->read(VCPs::all[which % std::size(VCPs::all)]);
    (void)service->write(VCP::inputSource, input.u16());
    if (auto text = service->capabilities()) (void)DDCCapabilities::parse(*text);
    (void)service->edid();
    link.input = nullptr;
    return 0;
}
