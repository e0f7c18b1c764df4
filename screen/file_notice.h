// File faults that do not stop the run (a log that cannot be reopened, a
// state file that cannot be written): each is told once on message line 0,
// naming the file and the reason, and told again only when its reason
// changes or after the file has worked in between. Every part may use it.
#pragma once

// Show "<what> <name>: <reason of error>" (error an errno value or a
// FILE_ERROR_* of platform/files.h), unless it is the text last told for
// name. 1 when it was shown, 0 when it had been told already.
int file_fault_tell(const char* what, const char* name, int error);

// name worked: its fault is forgotten. 1 when it had one that was told (the
// caller may then say that it works again), else 0.
int file_fault_clear(const char* name);

// Forget every fault (screen_reset runs it).
void file_notice_reset();
