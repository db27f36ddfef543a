// Pipes that no child inherits. Linux makes both ends close-on-exec as it creates them
// (pipe2); plain POSIX needs pipe and then fcntl, and a child spawned by another thread in
// between would inherit them. So the POSIX way holds SpawnLock() shared for those two
// steps, and spawning the POSIX way (which lists our descriptors to close them in the
// child) holds it exclusively.
#pragma once

#include <shared_mutex>

namespace ozt::fs {

// Opens a pipe, both ends close-on-exec: 0, or the errno value of the failure.
int OpenPipe(int fds[2]);

// Taken shared while a descriptor of ours is not yet close-on-exec, exclusively while a
// child is spawned the POSIX way.
std::shared_mutex& SpawnLock();

}  // namespace ozt::fs
