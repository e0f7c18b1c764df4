// Files that other programs read while this one runs (the status file, the
// metrics file): replaced whole, never seen half-written, and read back
// with a bound on their size.
#pragma once
#include <sys/types.h>

#include <string>

// Replace path with text, atomically: a temporary file in the same
// directory (its name ends in ".tmp", so a collector that reads "*.prom"
// never takes it) is written, given mode, and renamed over path. Unlike
// file_replace there is no fall-back to a rewrite in place: a reader must
// never see part of a text. 0, or an errno value (path is as it was).
int file_publish(const std::string& path, const std::string& text, mode_t mode);

// Take a published file away (one left by a run that ended): 0 when it is
// gone or was never there, else an errno value.
int file_withdraw(const std::string& path);

// Read path whole into *text when it is a regular file of at most max_bytes
// (a symbolic link as its last part is not followed). 0, or an errno value:
// ENOENT missing, EACCES not readable, EFBIG larger than max_bytes, EINVAL
// not a regular file. owner, when given, receives the owner of the file
// that was read.
int file_read_bounded(const std::string& path, size_t max_bytes, std::string* text, uid_t* owner = nullptr);

// What the end of a run leaves: metrics_text written over metrics_path
// (given mode), and the status file at status_path taken away. Prepared
// after each cycle (empty paths: nothing to do; a text too large for the
// buffers kept for it, 64 KiB, leaves the metrics file as it is) and
// carried out, once, by publish_end.
void publish_end_prepare(const std::string& metrics_path, const std::string& metrics_text, mode_t mode,
                         const std::string& status_path);
// Carry out what was prepared, once. Safe in a signal handler (only open,
// write, fchmod, rename and unlink on what was prepared; no lock, no
// allocation), so a crash leaves the same as an orderly end.
void publish_end();

// Seconds since the machine booted (CLOCK_BOOTTIME): the same for every
// process, never stepped, counting suspended time. Ages of published files
// are measured on it, so neither a stepped clock nor a virtual offset makes
// a file look fresher or older than it is.
double boot_seconds();

// This process's id, as a published file names its writer.
long process_id();
