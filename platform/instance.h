// The single-instance mark: an exclusive flock on a lock file that exists
// while an instance runs.
//
// An instance that disciplines the system clock always locks the one
// system-wide path SYSTEM_LOCK_PATH, whatever CHRONARK_LOCK or
// XDG_RUNTIME_DIR say: two of them on one machine would both set the clock.
// A virtual-clock instance touches no shared clock and keeps a per-user
// lock: CHRONARK_LOCK, else $XDG_RUNTIME_DIR/chronark.lock, else
// /run/lock/chronark.lock for root, else /tmp/chronark-UID.lock.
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
// disciplined; lock_env and runtime_env are CHRONARK_LOCK and
// XDG_RUNTIME_DIR (nullptr when unset).
std::string instance_lock_path(bool system_clock, const char* lock_env, const char* runtime_env,
                               uid_t euid, uid_t uid);

// Whether /proc/locks lists a flock on the file at path (1), not (0), or the
// file or the list cannot be read (-1). Tells a lock file that another user
// holds, which this process may not open, from one left behind. Where a
// directory on the way is closed to this user, so that the file cannot even
// be looked up, a flock held by a chronark process on the device of the
// nearest directory it can see counts as the lock.
int instance_lock_listed(const char* path);

// The lock path of a run of this process's environment and user.
std::string instance_lock_path_of_environment(bool system_clock);
