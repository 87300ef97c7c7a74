# Writes IN as a C++ array behind zolvex::handler::OpenAPIDocument(). The
# bytes are unsigned: the document holds UTF-8 text (the examples speak the
# user's language), which a plain char array would narrow.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from openapi.yaml.\n#include <string_view>\nnamespace zolvex::handler {\nnamespace {\nconst unsigned char kDocument[] = {${bytes}};\n}  // namespace\nstd::string_view OpenAPIDocument() {\n  return {reinterpret_cast<const char*>(kDocument), sizeof kDocument};\n}\n}  // namespace zolvex::handler\n")
