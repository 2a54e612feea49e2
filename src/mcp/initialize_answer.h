// The answer to initialize, written straight as its bytes: the line that the encoder would give
// for it (keys sorted, strings and the raw id escaped as it escapes them), without building the
// JSON values that it would encode, which cost a start more than the rest of the answer.
#pragma once

#include <string>
#include <string_view>

namespace tovra {

// The reply to the initialize request with this raw id (empty: null), the protocol version to
// answer and the instructions text, without its line break.
std::string initializeAnswer(std::string_view id, std::string_view protocol, std::string_view instructions);

}  // namespace tovra
