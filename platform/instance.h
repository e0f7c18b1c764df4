// The single-instance mark: an exclusive flock on a lock file that exists
// while an instance runs (CHRONARK_LOCK, else $XDG_RUNTIME_DIR/chronark.lock,
// else /run/lock/chronark.lock for root, else /tmp/chronark-UID.lock).
#pragma once

// 0: this process now holds the mark. 1: another instance holds it.
// -1: the lock file cannot be opened (message on stderr).
int instance_acquire();
