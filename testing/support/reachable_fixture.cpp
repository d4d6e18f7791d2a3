// ReachableCopy's fixture program: ends with its library's answer.
extern "C" int TlReachableFixtureAnswer();

int main() { return TlReachableFixtureAnswer(); }
