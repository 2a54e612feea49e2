# Turns one file into a C++ source that defines a std::string_view with its exact bytes.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace embedded {\nstatic const char ${NAME}_bytes[] = {${bytes} 0};\nextern const std::string_view ${NAME}(${NAME}_bytes, ${len});\n}\n")
file(RENAME ${OUT}.tmp ${OUT})
