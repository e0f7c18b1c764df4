// Selection by agreement: each answering server gives a correctness
// interval, its offset plus or minus its root distance and its own σ; the
// intersection algorithm (RFC 5905, after Marzullo) finds the largest set
// of servers whose intervals share a point. Only a majority of those that
// answered is believed; the others are falsetickers for that cycle.
#pragma once
#include <cstdint>

#include "ntp/server_table.h"

// How the ensemble is chosen: every answer (the default), or the answers
// that agree.
enum select_kind { SELECT_ALL = 0, SELECT_AGREE = 1 };
extern select_kind select_mode;   // set by start-up from CHRONARK_SELECT

// The root distance of one server after its last exchange (RFC 5905):
// half its root delay, its root dispersion, and half the round trip to it
// (the program's half_delay). A root delay or half delay below zero is
// taken as zero. s.
double server_root_distance(const server_record* record);

// One candidate's correctness interval: the true time lies, as far as this
// server knows, within [offset - distance, offset + distance].
struct select_interval {
    double offset;     // s
    double distance;   // s, >= 0
};

// The intersection algorithm over count intervals. On success returns the
// number of truechimers (more than half of count) and sets chosen[i] for
// each interval that holds a point where the most intervals meet; *low and
// *high are the lowest and highest such point. With no majority (or a value
// not finite) returns 0 and sets no chosen[i]. count 0 gives 0. Intervals
// that only touch share that point.
int select_truechimers(const select_interval* intervals, int count, bool* chosen, double* low, double* high);

// The cycle's selection over answered_list[0..answered_count-1] (the caller
// holds data_lock): each server's interval is its offset plus or minus
// (root distance + σ of its running statistics). The survivors' indices go
// to selected_list (in answered order), their number to selected_count;
// server_selected[] says for every table entry whether it was used. With
// SELECT_ALL every answer is used. Returns 0, or -1 when the answers have
// no majority (then selected_count is 0).
int select_servers();

// The selection of the last cycle (the main thread writes it; the report
// and the status read it in order after, as they read the ensemble).
extern int8_t selected_list[MAX_SERVERS];
extern int selected_count;
extern bool server_selected[MAX_SERVERS];   // server i's answer was used

// The servers whose answers formed the last ensemble: with SELECT_ALL the
// answered list itself, with SELECT_AGREE the selection. Returns the list,
// its length in *count.
const int8_t* used_servers(int* count);
