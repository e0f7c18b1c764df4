// libFuzzer target: Any cfg_data file through read_cfg_data.
#include "tests/fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* fault = fuzz::cfg_data_case(data, size)) {
        std::fprintf(stderr, "cfg_data: %s\n", fault);
        std::abort();
    }
    return 0;
}
