# Writes IN as a C++ array behind zolvex::handler::OpenAPIDocument().
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from openapi.yaml.\n#include <string_view>\nnamespace zolvex::handler {\nnamespace {\nconst char kDocument[] = {${bytes}};\n}  // namespace\nstd::string_view OpenAPIDocument() { return {kDocument, sizeof kDocument}; }\n}  // namespace zolvex::handler\n")
