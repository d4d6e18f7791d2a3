// A loadable library for the loader's tests; TL_SAMPLE_VALUE tells the
// builds apart.
extern "C" __attribute__((visibility("default"))) int tlSampleValue() { return TL_SAMPLE_VALUE; }
