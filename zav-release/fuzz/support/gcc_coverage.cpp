// g++ emits comparison hooks for floating-point operands that clang's
// libFuzzer runtime does not define; floats carry no signal worth tracing
// here, so they are no-ops (weak, in case a runtime brings its own).
extern "C" {
__attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
