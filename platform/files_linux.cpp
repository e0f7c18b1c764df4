// File durability on Linux.
#include "platform/files.h"

#include <unistd.h>

int file_sync(FILE* f) {
    if (std::fflush(f) != 0) return -1;
    return fsync(fileno(f)) == 0 ? 0 : -1;
}
