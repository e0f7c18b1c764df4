// Selection by agreement: correctness intervals and the intersection
// algorithm of RFC 5905 (section 11.2.1).
#include "ntp/select.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ntp/packet.h"

select_kind select_mode;                // start value: ntp_reset
int8_t selected_list[MAX_SERVERS];      // start values: ntp_reset
int selected_count;
bool server_selected[MAX_SERVERS];

namespace {

uint32_t reply_word(const uint8_t* reply, int offset) {
    uint32_t v;   // stored in host order by the exchange
    std::memcpy(&v, reply + offset, sizeof v);
    return v;
}

// An end point of an interval: -1 its low end, +1 its high end.
struct end_point {
    double value;
    int type;
};

}  // namespace

double server_root_distance(const server_record* record) {
    // NTP short format, 16.16: the delay signed, the dispersion unsigned.
    double root_delay = static_cast<int32_t>(reply_word(record->reply, NTP_ROOT_DELAY)) / 65536.0;
    double root_dispersion = reply_word(record->reply, NTP_ROOT_DISPERSION) / 65536.0;
    if (root_delay < 0.0) root_delay = 0.0;
    double half_delay = record->half_delay > 0.0 ? record->half_delay : 0.0;
    return root_delay / 2.0 + root_dispersion + half_delay;
}

int select_truechimers(const select_interval* intervals, int count, bool* chosen, double* low_out,
                       double* high_out) {
    if (count <= 0 || count > MAX_SERVERS) return 0;
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(intervals[i].offset) || !std::isfinite(intervals[i].distance)) return 0;
    end_point points[2 * MAX_SERVERS];
    int n = 0;
    for (int i = 0; i < count; ++i) {
        double d = intervals[i].distance > 0.0 ? intervals[i].distance : 0.0;
        points[n++] = {intervals[i].offset - d, -1};
        points[n++] = {intervals[i].offset + d, +1};
    }
    // At one value low ends come first, so intervals that only touch are
    // counted as sharing that point.
    std::sort(points, points + n, [](const end_point& a, const end_point& b) {
        return a.value < b.value || (a.value == b.value && a.type < b.type);
    });

    // The sweep: how many intervals cover each stretch between end points.
    // The deepest stretches are where the largest set of servers agrees
    // (the intersection with the fewest falsetickers allowed). The RFC's
    // text also counts midpoints outside the intersection; that would throw
    // out servers whose intervals do meet the others' (a steady server with
    // a small σ whose offset lies just past the common part), so, as later
    // implementations do, only the intervals themselves are counted.
    int depth = 0, deepest = 0;
    for (int i = 0; i < n; ++i) {
        depth -= points[i].type;
        if (depth > deepest) deepest = depth;
    }
    if (2 * deepest <= count) return 0;   // no majority
    double low = INFINITY, high = -INFINITY;
    struct stretch {
        double from, to;
    } stretches[MAX_SERVERS];
    int stretch_count = 0;
    depth = 0;
    for (int i = 0; i < n; ++i) {
        depth -= points[i].type;
        if (depth == deepest && points[i].type < 0 && i + 1 < n && stretch_count < MAX_SERVERS) {
            stretches[stretch_count++] = {points[i].value, points[i + 1].value};
            low = std::fmin(low, points[i].value);
            high = std::fmax(high, points[i + 1].value);
        }
    }
    int truechimers = 0;
    for (int i = 0; i < count; ++i) {
        double d = intervals[i].distance > 0.0 ? intervals[i].distance : 0.0;
        chosen[i] = false;
        for (int k = 0; k < stretch_count && !chosen[i]; ++k)
            chosen[i] = intervals[i].offset - d <= stretches[k].to && intervals[i].offset + d >= stretches[k].from;
        if (chosen[i]) truechimers++;
    }
    *low_out = low;
    *high_out = high;
    return truechimers;
}

int select_servers() {
    for (bool& s : server_selected) s = false;
    selected_count = 0;
    int n = answered_count < static_cast<int>(MAX_SERVERS) ? answered_count : static_cast<int>(MAX_SERVERS);
    int8_t candidates[MAX_SERVERS];
    int m = 0;
    for (int i = 0; i < n; ++i)
        if (answered_list[i] >= 0 && answered_list[i] < MAX_SERVERS) candidates[m++] = answered_list[i];
    if (select_mode != SELECT_AGREE) {
        for (int i = 0; i < m; ++i) {
            selected_list[i] = candidates[i];
            server_selected[candidates[i]] = true;
        }
        selected_count = m;
        return 0;
    }
    select_interval intervals[MAX_SERVERS];
    for (int i = 0; i < m; ++i) {
        const server_record* r = &server_table[candidates[i]];
        double sigma = r->variance > 0.0 ? std::sqrt(r->variance) : 0.0;
        intervals[i] = {r->offset, server_root_distance(r) + sigma};
    }
    bool chosen[MAX_SERVERS] = {};
    double low = 0.0, high = 0.0;
    if (m == 0 || select_truechimers(intervals, m, chosen, &low, &high) == 0) return -1;
    for (int i = 0; i < m; ++i) {
        if (!chosen[i]) continue;
        selected_list[selected_count++] = candidates[i];
        server_selected[candidates[i]] = true;
    }
    return 0;
}

const int8_t* used_servers(int* count) {
    if (select_mode != SELECT_AGREE) {
        int n = answered_count;
        *count = n < 0 ? 0 : (n > MAX_SERVERS ? MAX_SERVERS : n);
        return answered_list;
    }
    *count = selected_count;
    return selected_list;
}
