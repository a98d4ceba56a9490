#pragma once
// Files of the Linux network configuration that must survive a crash: the journal of the changes
// (the state record, rewritten as each change is made) and the resolver file while it is replaced.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace t31::platform {

// Where the journal of this network namespace lives. The machine's own namespace (the one of
// process 1) keeps it in /var/lib/t31/network.journal: like the resolver file it outlives a
// reboot. Any other namespace keeps it in /run/t31/netns-<inode>.journal, keyed by the inode of
// /proc/self/ns/net, so a journal is only ever seen from the namespace that wrote it; /run goes
// with the reboot that also ends every such namespace.
Result<std::string> networkJournalPath();

// Makes the journal's folder (mode 0755: anyone may learn that there is no journal, only root can
// write) when it is missing, and checks that only root can write to it: a real folder owned by
// root (or this user), not writable by group or others.
Status preparePrivateFolder(const std::string& path);

// The whole content of `path`; nullopt when it does not exist.
Result<std::optional<std::string>> readWholeFile(const std::string& path);

// The journal's content; nullopt when there is none. A journal that anyone but root could have
// written (its folder or the file itself) is refused with an error.
Result<std::optional<std::string>> readJournal(const std::string& path);

// Replaces the content of `path` so that a crash leaves either the old or the new bytes: a new
// file beside the real one (symbolic links followed), flushed, renamed over it, the folder
// flushed. A file that is itself a mount point (`ip netns exec` binds the namespace's resolver
// file over /etc/resolv.conf) cannot be renamed over; it is rewritten in place and flushed. An
// existing file keeps its mode and owner; a new one gets `mode`.
Status replaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// Removes `path`; one that is already gone is no error.
Status removeFile(const std::string& path);

// Renames `path` to `path` + ".unreadable-<seconds since the epoch>" and returns the new name.
Result<std::string> setFileAside(const std::string& path);

}  // namespace t31::platform
