// RTC type identification: a trial shift, then a check of the next offset;
// and the watch that takes a known type back when its shifts land off.
#pragma once

// An identification that has not ended after this many trial shifts
// (attempts, whether the chip took them or not) stops and takes the AT
// standard: a run must not identify for ever, correcting nothing.
constexpr int IDENTIFY_TRIALS = 6;

// The two chip types' shifts differ by half a second: a program that
// believes the AT standard moves the other chip by the request less 0.5 s,
// one that believes the other type moves an AT chip by the request and
// 0.5 s more. A landing within RTC_LANDING_TOLERANCE of that is off.
constexpr double RTC_TYPE_DIFFERENCE = 0.5;   // s
constexpr double RTC_LANDING_TOLERANCE = 0.1; // s
// A measurement later than this after the shift is not compared: the clock's
// own drift (at most 500 ppm) stays below 0.15 s within it.
constexpr double RTC_LANDING_SPAN = 300.0;    // s
// Off landings in a row that take the type back.
enum { RTC_OFF_LANDINGS = 3 };

// The identification's and the watch's state (main thread).
extern int rtc_trials;              // trial shifts attempted in this identification
extern int rtc_off_landings;        // off landings in a row of the known type
extern bool rtc_watch_seen;         // the last cycle's measurement is recorded below
extern bool rtc_watch_last_answered;
extern double rtc_watch_last_offset;  // s, what it measured before correcting
extern double rtc_watch_last_time;    // s, local time
extern bool rtc_watch_pending;      // a shift of the known type awaits its measurement
extern double rtc_watch_offset;     // s, the offset measured just before it
extern double rtc_watch_request;    // s, the amount the shift thread made
extern double rtc_watch_time;       // s, the local time of that measurement
// Back to "no trial made, nothing watched" (clock_reset calls it).
void identify_reset();

// One step of the identification with this cycle's offset.
void identify_rtc(double offset);

// The watch of a known type's shifts, once per cycle after its measurement
// (and its identification step) and before its correction: answered tells
// whether the cycle had answers, offset is what it measured; last_result and
// last_request are the previous cycle's correction result (shift_result)
// and the amount the shift thread made then (shift_block.shift_request).
// Three shifts in a row that land off by the other type's difference make
// the type unknown again before this cycle corrects by it, so the cycle
// identifies it anew. The fine discipline never shifts through the RTC
// model; with it nothing is watched.
void rtc_landing_check(bool answered, double offset, int last_result, double last_request);
