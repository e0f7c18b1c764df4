// accuracy_probe: the exchange measured on its own, for bench/accuracy.sh.
//   accuracy_probe offset ADDRESS [COUNT]   median offset of COUNT exchanges (s, 6 decimals)
//   accuracy_probe cycle ADDRESS...         wall time of one pass over all servers (s)
// Uses the process's virtual clock (no offset), never the host clock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ntp/query.h"
#include "ntp/server_table.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace {

int exchange(const char* address, double* offset) {
    server_record r{};
    std::snprintf(r.name, sizeof r.name, "%s", address);
    r.sock = open_server_socket(address, "123", "udp");
    if (r.sock < 0) return -1;
    r.status = 0;
    query_server(&r);
    soclose(r.sock);
    *offset = r.offset;
    return r.status;
}

int usage() {
    std::fprintf(stderr,
                 "usage: accuracy_probe offset ADDRESS [COUNT]\n"
                 "       accuracy_probe cycle ADDRESS...\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    ntp_reset();
    clock_select(CLOCK_VIRTUAL, 0, 0);
    if (std::strcmp(argv[1], "offset") == 0) {
        int count = argc > 3 ? std::atoi(argv[3]) : 5;
        if (count < 1 || count > 1000) return usage();
        std::vector<double> offsets;
        for (int i = 0; i < count; ++i) {
            double offset;
            if (exchange(argv[2], &offset) == STATUS_GOOD) offsets.push_back(offset);
        }
        if (offsets.empty()) {
            std::printf("no-reply\n");
            return 1;
        }
        std::sort(offsets.begin(), offsets.end());
        std::printf("%+.6f\n", offsets[offsets.size() / 2]);
        return 0;
    }
    if (std::strcmp(argv[1], "cycle") == 0) {
        auto start = std::chrono::steady_clock::now();
        int good = 0;
        for (int i = 2; i < argc; ++i) {
            double offset;
            if (exchange(argv[i], &offset) == STATUS_GOOD) ++good;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%.6f %d\n", seconds, good);
        return 0;
    }
    return usage();
}
