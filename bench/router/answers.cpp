/*
 * Builds the arguments for tool calls and judges the results. A check returns an empty string on
 * success and otherwise a message saying what failed. withPicture wraps another check and runs it
 * first, while directPicture turns the named file into a full result line through base64.
 */
#include "answers.h"

#include <cstdint>
#include <fstream>

#include "scan.h"

namespace bench {

namespace {

// Appends to out, keeping what it already holds. The output is sized up front with the group count
// rounded up, so 4 input bytes add (4 + 2) / 3 * 4 = 8 characters.
void base64(std::string_view in, std::string& out) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t at = out.size();
  out.resize(at + (in.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    o[0] = abc[v >> 18];
    o[1] = abc[(v >> 12) & 63];
    o[2] = abc[(v >> 6) & 63];
    o[3] = abc[v & 63];
  }
  // One or two bytes are left over. The single byte 77 gives the indexes 19 and 16, so "TQ==".
  if (i < n) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= uint32_t{p[i + 1]} << 8;
    o[0] = abc[v >> 18];
    o[1] = abc[(v >> 12) & 63];
    o[2] = i + 1 < n ? abc[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

}  // namespace

// The router's tool results end with their "isError" member (its keys come sorted).
std::string routerAnswer(std::string_view result) {
  // Only the last 32 characters are searched, so the cost doesn't grow with the result. A missing
  // member counts as a failure.
  if (result.substr(result.size() > 32 ? result.size() - 32 : 0).find("\"isError\":false") != npos) return "";
  return "the router's call failed: " + std::string(result.substr(0, 300));
}

// Searches the whole result and, unlike routerAnswer, passes one that has no "isError" member.
std::string sdkAnswer(std::string_view result) {
  if (result.find("\"isError\":true") == npos) return "";
  return "the SDK server's call failed: " + std::string(result.substr(0, 300));
}

// The image item comes last in both servers' results, its Base64 at least 4/3 of the picture.
answerCheck withPicture(answerCheck base) {
  return [base](std::string_view result) {
    if (std::string err = base(result); !err.empty()) return err;
    // Dividing first rounds the bound down: 100 bytes would require 132 characters, while their
    // padded Base64 has 136.
    if (result.size() < pictureBytes / 3 * 4 || result.substr(result.size() - 200).find("image/png") == npos) {
      return "the answer carries no picture: " + std::string(result.substr(0, 300));
    }
    return std::string();
  };
}

std::string directPicture(std::string_view result) {
  size_t at = result.find("\"image\":\"");
  if (at == npos) return "the engine named no picture: " + std::string(result);
  at += 9;
  std::string path(result.substr(at, result.find('"', at) - at));
  // Being static, these are shared by all calls, so two threads must not run this function at
  // once.
  static std::string bytes, line;  // reused, as a client's buffers are
  // The extra byte makes a file that is too long fail the size comparison below; a file that can't
  // be opened leaves gcount at 0 and fails there too.
  bytes.resize(pictureBytes + 1);
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() != pictureBytes) return "the picture could not be read: " + path;
  line.clear();
  line += R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"The picture.","type":"text"},{"data":")";
  base64(bytes, line);
  line += R"(","mimeType":"image/png","type":"image"}],"isError":false}})";
  line += '\n';
  return "";
}

std::shared_ptr<const std::string> smallArguments(const world& w) {
  return std::make_shared<const std::string>("{\"path\":" + jsonString(w.model()) + "}");
}

// The note is prose with the escapes and the UTF-8 that real text carries.
std::shared_ptr<const std::string> bigArguments(const world& w, size_t size) {
  // In a raw string the backslashes stay as written, so the piece is already escaped for JSON.
  static const std::string piece =
      R"(Rain and the sprinkler both wet the grass; \"wet\" was seen at 07:00.\nRégen, Spritzer – nasses Gras. )";
  auto out = std::make_shared<std::string>("{\"path\":" + jsonString(w.model()) + ",\"note\":\"");
  out->reserve(size);
  while (out->size() + piece.size() + 2 < size) *out += piece;
  // Filling with single x characters avoids cutting an escape or a UTF-8 sequence. With size 1000
  // and 950 bytes so far, 48 are added and the closing two make 1000. The subtraction is unsigned,
  // so size must cover at least the opening text plus 2.
  out->append(size - 2 - out->size(), 'x');
  *out += "\"}";
  return out;
}

}  // namespace bench
