// The metrics file (CHRONARK_METRICS): the last cycle's figures in the
// Prometheus text exposition format, replaced whole after every cycle, as
// node exporter's textfile collector reads them.
#pragma once
#include <sys/types.h>

#include <string>

#include "control/cycle_summary.h"

// The file of this run (empty: none). Set at start-up.
extern std::string metrics_path;
// Readable by a collector that runs as another user.
constexpr mode_t METRICS_MODE = 0644;

// The exposition text of summary s.
std::string format_metrics(const cycle_summary& s);
// A label value escaped as the format says: \ as \\, " as \", a line feed
// as \n.
std::string escape_label_value(const std::string& value);
// Replace the metrics file from last_cycle. 0, or an errno value.
int write_metrics_file();
