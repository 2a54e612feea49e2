// Checking JSON text sixteen bytes at a time where it runs long: white space and the bytes of
// strings. An indented file (a tool manifest) is mostly runs of blanks and of text, which the
// byte-at-a-time check of scan.h passes one byte per step. The same texts pass as there.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovra::json::quick {

// Where the white space that starts at `i` ends.
size_t spaceEnd(std::string_view s, size_t i);
// Where the string literal whose opening quote is at `i` ends (just past its closing quote);
// npos when it is not one.
size_t stringEnd(std::string_view s, size_t i);
// Where the JSON value that starts at `i` (white space first allowed) ends, checked as it is
// read; npos when the text there is not a value. `depth` counts the containers around it.
size_t valueEnd(std::string_view s, size_t i, int depth);

}  // namespace tovra::json::quick
