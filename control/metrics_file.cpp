// The metrics file in the Prometheus text format.
#include "control/metrics_file.h"

#include <sys/types.h>

#include <cmath>
#include <cstdio>

#include "ntp/server_table.h"
#include "platform/publish.h"

// Turns a cycle_summary into exposition text and hands it to file_publish for the path in
// metrics_path. Each metric is a family: a HELP and a TYPE line, then one plain sample or one
// sample per configured server, all appended to a single string. publish_cycle takes the summary
// first and then calls write_metrics_file, which reads last_cycle. It also calls format_metrics
// directly, on a copy marked unsynchronised, to prepare the text left when the run ends.
std::string metrics_path;

namespace {

// A sample value: the format spells the values that are no number.
std::string value_text(double v) {
    // NaN and the infinities are caught before snprintf, which would spell them "nan" and "inf".
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // For example, 1700000000.25 prints as 1700000000.250, where %.9g would give 1.7e+09 and lose
    // the seconds. A negative zero compares equal to 0.0, so the second format gets the positive
    // one.
    char text[48];
    // Nine significant digits (a nanosecond of an offset); a time stamp to
    // the millisecond; never "-0".
    if (std::fabs(v) >= 1e6) std::snprintf(text, sizeof text, "%.3f", v);
    else std::snprintf(text, sizeof text, "%.9g", v == 0.0 ? 0.0 : v);
    return text;
}

// Call it once per name, before that name's samples. The help text goes out unescaped, so it must
// hold no backslash or line feed.
void family(std::string* out, const char* name, const char* type, const char* help) {
    *out += "# HELP ";
    *out += name;
    *out += " ";
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += " ";
    *out += type;
    *out += "\n";
}

void sample(std::string* out, const char* name, double value) {
    *out += name;
    *out += ' ';
    *out += value_text(value);
    *out += '\n';
}

void one(std::string* out, const char* name, const char* type, const char* help, double value) {
    family(out, name, type, help);
    sample(out, name, value);
}

// One family with a sample per configured server.
template <typename F>
void per_server(std::string* out, const cycle_summary& s, const char* name, const char* help, F value) {
    // The header stands outside the loop: it appears once however many servers follow, and also
    // when none is configured.
    family(out, name, "gauge", help);
    // The same double bound as in cycle_summary_take, so only entries filled there are read and
    // the array is never overrun.
    for (int i = 0; i < s.servers_configured && i < MAX_SERVERS; ++i) {
        *out += name;
        *out += "{server=\"";
        // Printable ASCII, as everywhere a name is printed: a label value
        // is UTF-8 text, which a raw byte of a name need not be.
        char shown[PRINTABLE_NAME_SIZE];
        *out += escape_label_value(printable_name(s.servers[i].name, shown, sizeof shown));
        *out += "\"} ";
        *out += value_text(value(s.servers[i]));
        *out += '\n';
    }
}

}  // namespace

std::string escape_label_value(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Works from s alone, not from last_cycle, which lets publish_cycle format an altered copy.
std::string format_metrics(const cycle_summary& s) {
    std::string out;
    one(&out, "chronark_ensemble_offset_seconds", "gauge",
        "Ensemble offset of the last cycle, server minus client (0 without answers).", s.ensemble_offset);
    one(&out, "chronark_ensemble_sigma_seconds", "gauge", "Standard deviation of the ensemble offset.",
        s.ensemble_sigma);
    one(&out, "chronark_loop_output_seconds", "gauge", "Loop filter output: the correction still to apply.",
        s.loop_output);
    one(&out, "chronark_frequency_ppm", "gauge",
        "Frequency error of the local clock in ppm: minus the frequency it is corrected by now.",
        s.frequency_ppm);
    one(&out, "chronark_poll_interval_seconds", "gauge", "Polling interval until the next cycle.", s.poll_interval);
    one(&out, "chronark_servers_configured", "gauge", "NTP servers configured.", s.servers_configured);
    one(&out, "chronark_servers_answering", "gauge", "NTP servers that answered well in the last cycle.",
        s.servers_answering);
    one(&out, "chronark_synchronized", "gauge",
        "1 when the last cycle had answers (a majority agreeing) and, on the system clock, the kernel holds the "
        "clock synchronised; 0 without answers and once the run has ended.",
        s.synchronised ? 1 : 0);
    one(&out, "chronark_last_cycle_timestamp_seconds", "gauge", "End of the last cycle, Unix time of its clock.",
        s.ended);
    // Counts of this run only, starting again from zero with a new one; a double holds them
    // exactly up to 2^53.
    one(&out, "chronark_cycles_total", "counter", "Polling cycles ended.", static_cast<double>(s.cycles));
    one(&out, "chronark_coarse_sets_total", "counter", "Corrections that set the clock outright.",
        static_cast<double>(s.coarse_sets));
    one(&out, "chronark_corrections_failed_total", "counter", "Corrections that could not be made.",
        static_cast<double>(s.corrections_failed));
    per_server(&out, s, "chronark_server_offset_seconds", "Offset of the server's last good answer.",
               [](const server_summary& v) { return v.offset; });
    per_server(&out, s, "chronark_server_delay_seconds", "Round-trip delay of the server's last good answer.",
               [](const server_summary& v) { return v.delay; });
    per_server(&out, s, "chronark_server_answered", "1 when the server answered well in the last cycle.",
               [](const server_summary& v) { return v.answered ? 1.0 : 0.0; });
    // cycle_summary_take sets selected only together with answered, so a 1 here implies a 1 in
    // chronark_server_answered.
    per_server(&out, s, "chronark_server_selected",
               "1 when the server's answer of the last cycle formed the ensemble (0: no answer, or outvoted as a "
               "falseticker).",
               [](const server_summary& v) { return v.selected ? 1.0 : 0.0; });
    return out;
}

// Having nothing to write counts as success: 0 comes back with no path set or before the first
// summary is taken. The caller puts any other value through strerror for its message.
int write_metrics_file() {
    if (metrics_path.empty() || !last_cycle.taken) return 0;
    return file_publish(metrics_path, format_metrics(last_cycle), METRICS_MODE);
}
