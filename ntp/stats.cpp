// Per-server running statistics of the offset and the inverse-variance
// weighted ensemble of one polling cycle.
#include "ntp/stats.h"

#include <cmath>

#include "ntp/reply_page.h"
#include "ntp/server_table.h"

namespace {

constexpr double START_VARIANCE = 0.00025;   // s^2: sigma about 0.0158 s, weight 4000
constexpr double OLD_WEIGHT = 0.9;
constexpr double NEW_WEIGHT = 0.1;
constexpr double SUSPECT_THRESHOLD = 0.25;   // s from the running mean
// A steady server measured with millisecond stamps can drive its running
// variance to zero or just below by rounding; the ensemble weighs each
// server with at least this variance (sigma 10 us, below what the stamps
// resolve) so it never divides by zero or turns negative.
constexpr double MIN_VARIANCE = 1e-10;

double weight_variance(double variance) {
    // A NaN variance also ends up at the floor instead of poisoning the sum.
    return variance >= MIN_VARIANCE ? variance : MIN_VARIANCE;
}

}  // namespace

void reset_server_stats() {
    for (int i = 0; i < server_count && i < MAX_SERVERS; ++i) {
        server_record* r = &server_table[i];
        r->variance = START_VARIANCE;
        r->mean = 0.0;
        r->max_dev = 0.0;
        r->min_dev = 0.0;
        r->mean_square = START_VARIANCE;
    }
}

void update_server_stats(int index) {
    if (index < 0 || index >= MAX_SERVERS) return;
    server_record* r = &server_table[index];

    double deviation = r->offset - r->mean;
    // Written before the statistics change, so the block shows the new
    // offset against the spread of the replies before it.
    if (debug_enabled.load(std::memory_order_relaxed) && std::fabs(deviation) > SUSPECT_THRESHOLD)
        write_suspect(r);

    if (deviation > r->max_dev)
        r->max_dev = deviation;
    else if (deviation < r->min_dev)
        r->min_dev = deviation;

    r->mean = r->mean * OLD_WEIGHT;
    r->mean = NEW_WEIGHT * r->offset + r->mean;
    r->mean_square = r->mean_square * OLD_WEIGHT;
    r->mean_square = (NEW_WEIGHT * r->offset) * r->offset + r->mean_square;
    r->variance = r->mean_square - r->mean * r->mean;
}

void form_ensemble(int8_t count, double* offset_out, double* variance_out) {
    form_ensemble_of(answered_list, count, offset_out, variance_out);
}

void form_ensemble_of(const int8_t* list, int count, double* offset_out, double* variance_out) {
    // Only indices that name a table entry take part; with none the two
    // outputs are left as they were (the cycle calls this only after at
    // least one good reply).
    int n = count < static_cast<int>(MAX_SERVERS) ? count : static_cast<int>(MAX_SERVERS);
    double inverse_sum = 0.0;
    int used = 0;
    for (int i = 0; i < n; ++i) {
        int index = list[i];
        if (index < 0 || index >= MAX_SERVERS) continue;
        inverse_sum = 1.0 / weight_variance(server_table[index].variance) + inverse_sum;
        ++used;
    }
    if (used == 0) return;
    double variance = 1.0 / inverse_sum;
    double offset = 0.0;
    for (int i = 0; i < n; ++i) {
        int index = list[i];
        if (index < 0 || index >= MAX_SERVERS) continue;
        offset = server_table[index].offset * variance /
                     weight_variance(server_table[index].variance) + offset;
    }
    *variance_out = variance;
    *offset_out = offset;
}
