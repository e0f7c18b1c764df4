// The program's files: opening them safely and replacing the state files.
#pragma once
#include <cstdio>

// Open /dev/null onto each of descriptors 0, 1 and 2 that is closed, so the
// first file the program opens (the instance lock) can never become its
// standard output and take the status lines. This is done once as the
// program is loaded, before any initialiser opens anything, and again on
// each call. 0, or -1 when /dev/null could not be opened onto one.
int file_guard_standard_descriptors();

// Append text to f as one piece: what f holds is flushed first, then text
// is written; a write that stops part-way (a full disk, a file size limit)
// is cut off again, so the file never ends in part of a text. 0, or -1
// when the text is not in the file.
int file_append_whole(FILE* f, const char* text);

// Why an open was refused, beyond what the system's errno values say: set
// in errno by the opens below, and read with file_error_text. Chosen far
// above every errno value Linux has.
enum { FILE_ERROR_NOT_REGULAR = 4096, FILE_ERROR_LINK = 4097 };

// The reason for error (an errno value or one of the two above) as a short
// text: strerror's, or "not a regular file", "a symbolic link".
const char* file_error_text(int error);

// Open name for reading, only when it is a regular file. The open never
// waits: a FIFO or a device under the name is refused like a missing file.
// nullptr when refused or not there (errno says why).
FILE* file_open_read(const char* name);

// Open name for appending, created (mode 0666 less the umask) when missing.
// A symbolic link is never followed and only a regular file is taken, so a
// link, a FIFO, a device or a directory planted under the name is refused;
// the open never waits on a FIFO, whether it has a reader or not. nullptr
// when refused, with errno saying why (FILE_ERROR_LINK for a link,
// FILE_ERROR_NOT_REGULAR for anything else that is no regular file).
FILE* file_open_append(const char* name);

// The length in bytes of the file under f (what it holds on disk, without
// what f still buffers), or -1.
long file_length(FILE* f);

// Replace the content of name with text. The text goes to a temporary file
// of a name no other process uses, is flushed to disk and renamed over
// name, so a crash or a full disk never leaves name empty or half-written.
// Where no temporary can be made (no free inode, or its name is taken by
// something that cannot be removed) name is rewritten in place instead,
// which needs no new inode (never through a symbolic link).
//   0   replaced;
//  -1   the write, flush or rename failed: what was there stays;
//  -2   name could not be opened at all.
// On failure errno says why (as for file_open_append).
int file_replace(const char* name, const char* text);

// The current directory's path into out (at most size bytes, terminated),
// control characters shown as '?'. 0, or -1 (out then holds "?") when it
// cannot be found (a removed directory, a path longer than out).
int file_current_directory(char* out, int size);
