// A private framework of the simulated machine. Its entry points live in libraries
// of their own; opening the framework is what a caller does before looking them up.
extern "C" __attribute__((visibility("default"))) const char halvane_sim_framework[] = "halvane";
