// The settings of what the program writes for others to read, from the
// environment: CHRONARK_LOG (the log file from the start, as F11 starts it)
// and CHRONARK_METRICS (a metrics file for a collector).
#pragma once
#include <string>

struct output_settings {
    bool log_at_start = false;    // CHRONARK_LOG=on
    std::string metrics_path;     // CHRONARK_METRICS, empty: none
};

// Read both into *out. 0, or -1 after a message on standard error that
// names the setting and what it takes.
int output_settings_read(output_settings* out);
