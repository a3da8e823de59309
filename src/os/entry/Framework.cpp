// A private framework as the machines behind the seam serve it. Its entry points live in libraries
// of their own; opening the framework is what a caller does before looking them up.
// Each framework's marker has a name of its own, so that several can be open in one
// process without two libraries defining the same symbol.
#define HV_JOIN2(a, b) a##b
#define HV_JOIN(a, b) HV_JOIN2(a, b)
extern "C" __attribute__((visibility("default"))) const char HV_JOIN(halvane_sim_framework_, HV_FRAMEWORK)[] = "halvane";
