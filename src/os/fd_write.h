// Writing to descriptors: whole runs of bytes and of parts (one system call where the kernel
// takes it all), without waiting for a full socket, and flushing a file to the disk itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovra {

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

}  // namespace tovra
