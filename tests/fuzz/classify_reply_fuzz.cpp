// libFuzzer target: One datagram off the socket, with the transmit stamp just sent and T4, through
// classify_reply.
#include "tests/fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* fault = fuzz::classify_reply_case(data, size)) {
        std::fprintf(stderr, "classify_reply: %s\n", fault);
        std::abort();
    }
    return 0;
}
