// Per-server running statistics of the offset, and the inverse-variance
// weighted ensemble of one polling cycle.
#pragma once
#include <cstdint>

// Statistics (caller of update_server_stats holds data_lock).
void reset_server_stats();
void update_server_stats(int index);
void form_ensemble(int8_t count, double* offset_out, double* variance_out);
// The same over the count servers at list[0..count-1] (form_ensemble: the
// answered list).
void form_ensemble_of(const int8_t* list, int count, double* offset_out, double* variance_out);
