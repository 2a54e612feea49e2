/*
 * Appends fixed JSON fragments around the id, instructions, protocol and router version; a new
 * member must go in at its alphabetical place, or the bytes stop matching the encoder's.
 */
#include "mcp/initialize_answer.h"

#include "json/json.h"
#include "os/home.h"

namespace tovra {

std::string initializeAnswer(std::string_view id, std::string_view protocol, std::string_view instructions) {
  std::string idBuf;
  std::string_view idText = id.empty() ? std::string_view("null") : json::compacted(id, idBuf);
  std::string out;
  // Fixed text and quotes take under 200 bytes; the rest of the 256 is for the version and some
  // escapes, past which the string just grows.
  out.reserve(idText.size() + protocol.size() + instructions.size() + 256);
  out += "{\"id\":";
  out += idText;
  out +=
      ",\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"resources\":{},\"tools\":{\"listChanged\":true}},"
      "\"instructions\":";
  json::appendQuoted(out, instructions);
  out += ",\"protocolVersion\":";
  json::appendQuoted(out, protocol);
  out += ",\"serverInfo\":{\"name\":\"tovra\",\"title\":\"tovra\",\"version\":";
  json::appendQuoted(out, routerVersion);
  out += "}}}";
  return out;
}

}  // namespace tovra
