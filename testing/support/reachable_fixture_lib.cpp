// The library of ReachableCopy's fixture program.
extern "C" __attribute__((visibility("default"))) int TlReachableFixtureAnswer() { return 42; }
