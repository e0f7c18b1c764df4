// libFuzzer target: Any drift file through read_drift_file.
#include "tests/fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* fault = fuzz::drift_case(data, size)) {
        std::fprintf(stderr, "drift: %s\n", fault);
        std::abort();
    }
    return 0;
}
