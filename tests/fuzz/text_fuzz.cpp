// libFuzzer target: Arbitrary bytes, positions and alignment codes through show_message,
// show_text and set_key_label on a guarded 80 x 25 cell array.
#include "tests/fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* fault = fuzz::text_case(data, size)) {
        std::fprintf(stderr, "text: %s\n", fault);
        std::abort();
    }
    return 0;
}
