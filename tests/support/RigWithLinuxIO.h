#pragma once
// The rig's machine with LinuxIO for the registry, the I2C entry points and the
// system brightness: the core's DDC/CI transport over i2c-dev, on a window
// server that needs no X server. Installed for its lifetime.
#include "host/linux/LinuxIO.h"
#include "os/Machine.h"
#include "os/PrivateServices.h"
#include "sim/RigMachine.h"

namespace halvane::test {

class RigWithLinuxIO final : public os::ForwardingMachine, public os::ForwardingPrivateServices {
public:
    RigWithLinuxIO(sim::RigMachine& rig, host::LinuxIO& io) : ForwardingMachine(rig), ForwardingPrivateServices(rig), rig_(rig), io_(io) {
        os::install(this);
        os::setActivePrivateServices(this);
    }
    ~RigWithLinuxIO() override {
        os::setActivePrivateServices(&rig_);
        os::install(&rig_);
    }

    os::IORegistry& ioRegistry() override { return io_; }

    bool canChangeBrightness(CGDirectDisplayID d) override { return io_.canChangeBrightness(d); }
    CGError getBrightness(CGDirectDisplayID d, float* b) override { return io_.getBrightness(d, b); }
    CGError setBrightness(CGDirectDisplayID d, float b) override { return io_.setBrightness(d, b); }
    IOAVServiceRef createAVService(io_service_t s) override { return io_.createAVService(s); }
    kern_return_t writeI2C(IOAVServiceRef s, std::uint32_t c, std::uint32_t a, const void* b,
                           std::uint32_t l) override {
        return io_.writeI2C(s, c, a, b, l);
    }
    kern_return_t readI2C(IOAVServiceRef s, std::uint32_t c, std::uint32_t o, void* b, std::uint32_t l) override {
        return io_.readI2C(s, c, o, b, l);
    }
    CGError serviceForDisplay(CGDirectDisplayID d, io_service_t* s) override { return io_.serviceForDisplay(d, s); }
    io_service_t displayIOServicePort(CGDirectDisplayID d) override { return io_.displayIOServicePort(d); }
    kern_return_t requestProbe(io_service_t s, std::uint32_t o) override { return io_.requestProbe(s, o); }

private:
    sim::RigMachine& rig_;
    host::LinuxIO& io_;
};

}  // namespace halvane::test
