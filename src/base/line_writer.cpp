#include "base/line_writer.h"

#include "base/batch.h"
#include "base/files.h"

namespace tovra {

std::shared_ptr<lineWriter> lineWriter::make(int fd) { return std::shared_ptr<lineWriter>(new lineWriter(fd)); }

lineWriter::lineWriter(int fd) : fd_(fd), socket_(isSocket(fd)) {}

void lineWriter::line(const std::string_view* parts, size_t count) {
  if (batch::open()) {
    // The flush is asked for first and room made before the line is copied in: when memory
    // runs out, the line is wholly out of the batch, never torn, and never sent as well.
    batch::atEnd(this, [self = shared_from_this()] { self->flush(); });
    size_t size = 1;
    for (size_t i = 0; i < count; i++) size += parts[i].size();
    std::lock_guard<std::mutex> guard(mu_);
    gathered_.reserve(gathered_.size() + size);
    for (size_t i = 0; i < count; i++) gathered_.append(parts[i]);
    gathered_ += '\n';
    return;
  }
  std::lock_guard<std::mutex> guard(mu_);
  writeLocked(parts, count);
}

void lineWriter::flush() {
  std::lock_guard<std::mutex> guard(mu_);
  writeLocked(nullptr, 0);
}

void lineWriter::writeLocked(const std::string_view* parts, size_t count) {
  constexpr size_t maxParts = 16;
  std::string before = std::move(gathered_);
  gathered_.clear();
  std::string_view all[maxParts];
  size_t n = 0;
  if (!before.empty()) all[n++] = before;
  for (size_t i = 0; i < count && n + 1 < maxParts; i++) all[n++] = parts[i];
  if (count > 0) all[n++] = "\n";
  if (n == 0) return;
  if (socket_) {
    writeParts(fd_, all, n);
  } else {
    writePartsToFile(fd_, all, n);
  }
}

}  // namespace tovra
