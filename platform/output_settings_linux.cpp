// CHRONARK_LOG and CHRONARK_METRICS.
#include "platform/output_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int output_settings_read(output_settings* out) {
    *out = output_settings{};
    const char* log = std::getenv("CHRONARK_LOG");
    if (log != nullptr && log[0] != '\0') {
        if (std::strcmp(log, "on") == 0) out->log_at_start = true;
        else if (std::strcmp(log, "off") != 0) {
            std::fprintf(stderr, "chronark: CHRONARK_LOG=%s is not valid; use on or off\n", log);
            return -1;
        }
    }
    const char* metrics = std::getenv("CHRONARK_METRICS");
    if (metrics == nullptr || metrics[0] == '\0') return 0;
    // A directory, or a name ending in "/", names no file to replace; a
    // directory that does not exist would fail every cycle: both are said
    // at once rather than after the first cycle.
    std::string path = metrics;
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat st;
    if (slash == path.size() - 1 || (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        std::fprintf(stderr, "chronark: CHRONARK_METRICS=%s is a directory; name the file to write, "
                             "e.g. %s/chronark.prom\n", metrics, dir.c_str());
        return -1;
    }
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "chronark: CHRONARK_METRICS=%s: the directory %s does not exist\n", metrics,
                     dir.c_str());
        return -1;
    }
    out->metrics_path = path;
    return 0;
}
