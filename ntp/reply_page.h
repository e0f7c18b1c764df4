// The report of one server's last accepted reply: the page on the screen
// (F1/F2) and its block in the suspects file (debug mode).
#pragma once

#include "ntp/server_table.h"

// The reference identifier of a stored reply as the report shows it: a
// dotted IPv4 address for stratum 2 and up, else up to four characters
// (control bytes as '.'). out holds at least 16 bytes.
void format_reference_id(const server_record* record, char* out, int size);

// Reply packet report: the page on rows 2..14, and the suspects block. Both
// are made by one formatting of the page: the block is its file form (the
// whole server name, the reference id not indented, the figures always in
// the fixed form, no gap above them).
void show_reply_packet(const server_record* record);
// A suspects file that cannot be opened or written is told once on message
// line 0 ("Unable to open suspects: REASON") and the run goes on.
void write_suspect(const server_record* record);
// The texts of the page (13 rows, each at most 80 bytes with the terminator),
// as show_reply_packet places them; for tests.
void format_reply_page(const server_record* record, char rows[13][81]);
