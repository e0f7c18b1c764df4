// libFuzzer target: Any rtc_type file through read_rtc_type_file.
#include "tests/fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* fault = fuzz::rtc_type_case(data, size)) {
        std::fprintf(stderr, "rtc_type: %s\n", fault);
        std::abort();
    }
    return 0;
}
