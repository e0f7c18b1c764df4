// The single-instance mark: an exclusive flock on a lock file that exists
// while an instance runs.
//
// An instance that disciplines the system clock always locks the one
// system-wide path SYSTEM_LOCK_PATH, whatever CHRONARK_LOCK or
// XDG_RUNTIME_DIR say: two of them on one machine would both set the clock.
// A virtual-clock instance touches no shared clock and keeps a per-user
// lock, never in a directory others can write: CHRONARK_LOCK, else
// $XDG_RUNTIME_DIR/chronark.lock when that directory is the user's own,
// else chronark.lock in a directory chronark-UID that the program makes
// with mode 0700 in $TMPDIR (when absolute), else in /run for root and in
// /tmp for others, and checks is its own and not a link. A lock file that
// belongs to another user is refused with its name.
#pragma once
#include <sys/types.h>

#include <string>

// The service's runtime directory (dist/chronark.service) holds it.
#define SYSTEM_LOCK_DIR "/run/chronark"
#define SYSTEM_LOCK_PATH SYSTEM_LOCK_DIR "/chronark.lock"

// 0: this process now holds the mark. 1: another instance holds it.
// -1: the lock file cannot be opened (message on stderr).
int instance_acquire();

// The lock path for a run: system_clock says whether the system clock is
// disciplined; lock_env, runtime_env and tmp_env are CHRONARK_LOCK,
// XDG_RUNTIME_DIR and TMPDIR (nullptr when unset); runtime_private says
// whether the runtime directory is the user's own (instance_dir_problem).
// For the directory the program makes, *made_dir receives it (else "").
std::string instance_lock_path(bool system_clock, const char* lock_env, const char* runtime_env,
                               bool runtime_private, const char* tmp_env, uid_t euid,
                               std::string* made_dir);

// Why dir is no directory of the user euid's own that only that user can
// write: nullptr when it is one, else the reason in a few words ("a
// symbolic link", "owned by uid 1001", "writable by others", ...).
const char* instance_dir_problem(const char* dir, uid_t euid);

// Whether /proc/locks lists a flock on the file at path (1), not (0), or the
// file or the list cannot be read (-1). Tells a lock file that another user
// holds, which this process may not open, from one left behind. Where a
// directory on the way is closed to this user, so that the file cannot even
// be looked up, a flock held by a chronark process on the device of the
// nearest directory it can see counts as the lock.
int instance_lock_listed(const char* path);

// Who holds the lock on the file at path: 1 with *pid the process that
// holds its flock (as /proc/locks names it) and *owner the file's owner;
// 0 when the file is there but nobody holds it (*owner set); -1 when the
// file or the list cannot be read.
int instance_lock_holder(const char* path, long* pid, uid_t* owner);

// The lock path of a run of this process's environment and user.
std::string instance_lock_path_of_environment(bool system_clock);
