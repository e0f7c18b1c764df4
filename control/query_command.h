// chronark --query: one exchange with each host named, a line for each.
#pragma once

#include "ntp/server_table.h"

// chronark --query HOST...: one exchange with each of the count hosts, a
// line per host on standard output; 0 when every host answered well, else 1.
int run_query_command(int count, char* const* hosts);
// The line of one host: record after query_host, socket_result what
// query_host returned. 1 when the host answered well, else 0.
int format_query_line(const server_record* record, int socket_result, char* out, int size);
