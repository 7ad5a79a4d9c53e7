# Script mode: writes OUT, a C++ source holding the bytes of IN as bm::resources::IDENT.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}"
"// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace bm::resources {\n"
"static const char ${IDENT}_bytes[] = {${bytes} '\\0'};\n"
"extern const std::string_view ${IDENT};\n"
"const std::string_view ${IDENT}(${IDENT}_bytes, ${size});\n}\n")
