// Definitions and start values of the shared state.
#include "control/shared_state.h"

// Gives storage to the header's extern variables, all zero, null or empty until start-up and the
// running cycle set them.
uint8_t server_count = 0;
int8_t answered_list[MAX_SERVERS] = {};
int8_t answered_count = 0;

double ensemble_offset = 0.0;
double ensemble_variance = 0.0;
double correction = 0.0;
double loop_tau = 0.0;
double drift_freq = 0.0;
uint32_t drift_stamp = 0;
uint8_t drift_known = 0;
std::atomic<uint8_t> quick_sync{0};
uint8_t rtc_known = 0;

shift_block_t shift_block{};
std::atomic<int32_t> shift_result{0};
std::atomic<int32_t> sleep_error{0};

std::atomic<uint8_t> log_enabled{0};
FILE* log_file = nullptr;
char log_name[260] = "";
std::atomic<uint8_t> debug_enabled{0};
FILE* suspects_file = nullptr;

uint16_t* screen_buffer = nullptr;
uint8_t screen_width = 0;
uint8_t screen_height = 0;

mutex_sem data_lock;
mutex_sem log_lock;
// Created posted, so a wait before any report has run returns at once.
event_sem print_done_event;
event_sem shift_done_event;

int32_t poll_interval = 0;
// Halvings of poll_interval down to 1: 16 gives 4, and so does 20.
int8_t poll_exponent = 0;
// An endless run has step 0 and limit 1, so stepping never brings the index to the limit.
int32_t cycle_limit = 0, cycle_step = 0, cycle_index = 0;
int fkey_thread_id = 0;
int print_thread_id = 0;
