// File durability for the state files.
#pragma once
#include <cstdio>

// Flush f and ask the system to put its data on disk (fsync). 0 or -1.
int file_sync(FILE* f);
