// Files and folders: opening, whole-file reads and writes, mkdir -p with modes, what is at a
// path (kind, mode, times, stamps), removing and renaming.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovra {

// A file time with nanoseconds. On Linux it is system_clock::time_point; elsewhere the system
// clock may be coarser, so keep values in this type (or `auto`) rather than narrowing them.
using fileTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// open(2) with close-on-exec, retried when a signal interrupts it; -1 with errno on failure.
int openFile(const std::string& path, int flags, mode_t mode = 0);

// Reads the whole file. Errors are system errors ("open /x: No such file or directory"), so
// `notExist()` tells a missing file.
Error readFile(std::string_view path, std::string& out);

// What readRegularFile gives, inside its errors, for a path that is no regular file and for a
// file larger than asked.
const Error& errNotRegularFile();
const Error& errFileTooLarge();
// Reads the whole file when the path leads (through links) to a regular file of at most maxBytes.
// Anything else is never read: a FIFO would hold the reader for ever (the open does not wait for
// a writer either), a device such as /dev/zero has no end, a folder has no content. A file that
// grows past maxBytes while it is read is not read further. Failures of the system are system
// errors, as readFile gives them.
Error readRegularFile(std::string_view path, size_t maxBytes, std::string& out);

// Creates or truncates the file and writes the data; `mode` (less the umask) applies to a new file.
Error writeFile(std::string_view path, std::string_view data, mode_t mode);

// Makes the folder and any missing parents with `mode` (less the umask); existing folders are
// fine and keep their mode. Fails when a part of the path is not a folder.
Error mkdirAll(std::string_view path, mode_t mode);

// True when something (of any kind, a dangling link included) is at the path.
bool exists(std::string_view path);
// True when the path leads (through links) to a folder.
bool isDir(std::string_view path);
// The permission bits (rwx for owner, group and others) of what the path leads to.
Error fileMode(std::string_view path, mode_t& mode);

Error modTime(std::string_view path, fileTime& out);

// What tells whether a file's content may have changed: the same file (device and inode, so a
// file replaced through a rename is another), its size, and the times of its last change of
// content and of status. Equal stamps taken at two moments mean an unchanged file, unless it was
// written again within one tick of the file system's clock.
struct fileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  fileTime modified{}, changed{};
  bool operator==(const fileStamp&) const = default;
};
Error stampOf(std::string_view path, fileStamp& out);
Error setFileTimes(std::string_view path, fileTime access, fileTime modification);

// Removes a file (not a folder).
Error removeFile(std::string_view path);
Error renameFile(std::string_view from, std::string_view to);

}  // namespace tovra
