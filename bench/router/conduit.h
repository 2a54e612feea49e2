// A non-blocking byte channel to a program's pipes or a socket: what is to be sent waits as a
// queue of pieces (large ones shared, never copied), and what comes in collects in one buffer
// from which lines and frames are taken in place.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

class conduit {
 public:
  // Takes both descriptors (they may be one socket) and makes them non-blocking.
  conduit(int in, int out);
  ~conduit();
  conduit(const conduit&) = delete;
  conduit& operator=(const conduit&) = delete;

  void send(std::string bytes);
  void send(std::shared_ptr<const std::string> bytes);
  bool sending() const { return !queue_.empty(); }
  // Closes the sending side now, whatever is still queued.
  void closeOutput();

  // Writes what it can and reads what has come, waiting up to `ms` for either to be possible.
  // False once the other end closed or failed (what came before stays readable).
  bool pump(int ms);
  // Pumps until everything queued has been written; false when the other end went first or
  // `ms` passed.
  bool flush(int ms);

  // The next whole line without its line break, or false. The view lasts until the next pump.
  bool takeLine(std::string_view& line);
  // The next whole Content-Length framed body, or false; `bad` is set for a frame without a
  // length. The view lasts until the next pump.
  bool takeFrame(std::string_view& body, bool& bad);

 private:
  struct piece {
    std::shared_ptr<const std::string> bytes;
    size_t done = 0;
  };
  void writeSome();
  void readSome();
  std::string_view held() const { return {buf_.data() + begin_, end_ - begin_}; }
  void consume(size_t n);

  int in_ = -1, out_ = -1;
  bool ended_ = false;
  std::deque<piece> queue_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0, scanned_ = 0;  // scanned_: bytes after begin_ known to hold no line end
};

}  // namespace bench
