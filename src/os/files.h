// Files and folders: whole-file reads and writes, mkdir -p with modes, glob,
// modification times, path words, and where the user's home, the executable and programs are.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tovra {

// A file time with nanoseconds. On Linux it is system_clock::time_point; elsewhere the system
// clock may be coarser, so keep values in this type (or `auto`) rather than narrowing them.
using fileTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// open(2) with close-on-exec, retried when a signal interrupts it; -1 with errno on failure.
int openFile(const std::string& path, int flags, mode_t mode = 0);
// Writes all of the data, retrying short and interrupted writes and waiting for a descriptor
// made not to wait; 0, or the errno of the failure.
int writeFull(int fd, std::string_view data);
// Writes the parts in order as one run of bytes, with one system call where the kernel takes it
// all (no part is copied to join them). A socket is written without raising SIGPIPE; a
// descriptor made not to wait (O_NONBLOCK) is waited for until it takes everything. 0, or the
// errno of the failure.
int writeParts(int fd, const std::string_view* parts, size_t count);
// The same for a descriptor known not to be a socket (a pipe, a file): no system call is spent
// finding that out.
int writePartsToFile(int fd, const std::string_view* parts, size_t count);
// True for a socket.
bool isSocket(int fd);
// The same without waiting for a socket's reader: `wrote` gets what the socket took now (0 when
// it is full). A descriptor that is no socket is written in full, waiting as writeParts does.
int tryWriteParts(int fd, const std::string_view* parts, size_t count, size_t& wrote);
// The same for a descriptor known not to be a socket: a pipe that was made not to wait
// (O_NONBLOCK) takes what fits now; a file or a waiting pipe is written in full.
int tryWritePartsToFile(int fd, const std::string_view* parts, size_t count, size_t& wrote);

// Flushes the file's data and metadata to the disk itself, so that it survives a power cut: on
// the Mac fsync only hands them to the drive, which may keep them in its cache, and
// fcntl(F_FULLFSYNC) is what flushes that; where the file system refuses it, fsync does what
// that file system can. 0, or the errno of the failure.
int syncToDisk(int fd);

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

// The paths that match a shell pattern (* ? and [classes], with "\" quoting the next character),
// in byte order. "*" and "?" never match "/"; a leading dot is matched like any other character.
// No match, an unreadable folder or a malformed pattern gives an empty list. A pattern without
// metacharacters matches when something exists at that path.
std::vector<std::string> glob(std::string_view pattern);
// True when the whole name matches the pattern; false for a malformed pattern.
bool matchPattern(std::string_view pattern, std::string_view name);

// Path words, with "/" as the separator.
// The last element, trailing slashes removed: "a/b/" -> "b", "" -> ".", "/" -> "/".
std::string baseName(std::string_view path);
// All but the last element, cleaned: "a/b" -> "a", "b" -> ".", "/b" -> "/".
std::string dirName(std::string_view path);
// The shortest equivalent path by pure text: no "//", "." or "dir/..", "" -> ".".
std::string cleanPath(std::string_view path);
// The non-empty elements joined with "/" and cleaned; all empty gives "".
std::string joinPath(std::initializer_list<std::string_view> parts);
template <typename... P>
std::string joinPath(std::string_view first, const P&... rest) {
  return joinPath({first, std::string_view(rest)...});
}

// The user's home folder: HOME when set and not empty, else the user's account entry (on Linux
// the local passwd file's: a static program cannot load the system's account modules).
Error homeDir(std::string& out);
// The home folder of user `uid` in the text of a passwd file (lines
// "name:password:uid:gid:comment:home:shell"; the first entry for the uid counts), or "".
std::string passwdHome(std::string_view passwd, uid_t uid);
// The running program's file as the system reports it (not resolved further).
Error executablePath(std::string& out);
// The absolute path with every symbolic link resolved; the path must exist.
Error realPath(std::string_view path, std::string& out);

// The fixed error inside what lookPath gives when no program of that name is on PATH.
const Error& errNotInPath();
// Finds a program: a name with a "/" is used as it is when it is an executable file; otherwise
// each absolute entry of PATH in order, skipping folders and files that are not executable.
// Relative entries, the empty one included, are never searched: they would resolve against the
// working folder, which belongs to whoever started the router.
Error lookPath(std::string_view name, std::string& out);
// The same with another search path than the router's own (another program's PATH).
Error lookPathIn(std::string_view name, std::string_view searchPath, std::string& out);

}  // namespace tovra
