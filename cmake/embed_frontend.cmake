# cmake -DDIST=<bundle folder> -DLISTING=<out .S> -DTABLE=<out .cc> -P embed_frontend.cmake
#
# Writes an assembler listing that pulls every file of the bundle in with
# .incbin, and a C++ table of (name, first byte, end) over its symbols.
# Each file's SHA-256 goes into the listing as a comment, so a file whose
# name stays the same but whose bytes change still rebuilds the object.
# Outputs are replaced only when their text changes.

file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "the front end bundle in ${DIST} is empty")
endif()

set(asm "/* Generated from the front end bundle; do not edit. */\n")
string(APPEND asm "  .section .rodata.zolvex_frontend,\"a\"\n")
set(decls "")
set(rows "")
set(i 0)
foreach(name IN LISTS files)
  if(name MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "unusable file name in the bundle: ${name}")
  endif()
  file(SHA256 ${DIST}/${name} digest)
  set(sym zolvex_frontend_${i})
  string(APPEND asm "/* ${name} sha256 ${digest} */\n")
  string(APPEND asm "  .balign 16\n  .globl ${sym}\n  .hidden ${sym}\n${sym}:\n")
  string(APPEND asm "  .incbin \"${DIST}/${name}\"\n")
  string(APPEND asm "  .globl ${sym}_end\n  .hidden ${sym}_end\n${sym}_end:\n")
  string(APPEND decls "extern const char ${sym}[];\nextern const char ${sym}_end[];\n")
  string(APPEND rows "      {\"${name}\", ${sym}, ${sym}_end},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm "  .section .note.GNU-stack,\"\",@progbits\n")

set(cc "// Generated from the front end bundle; do not edit.\n")
string(APPEND cc "#include \"desktop/desktopshell/embedded_frontend.h\"\n\n")
string(APPEND cc "extern \"C\" {\n${decls}}\n\n")
string(APPEND cc "namespace zolvex::desktopshell {\n\n")
string(APPEND cc "std::span<const EmbeddedFile> EmbeddedFrontendFiles() {\n")
string(APPEND cc "  static const EmbeddedFile files[] = {\n${rows}  };\n")
string(APPEND cc "  return files;\n}\n\n}  // namespace zolvex::desktopshell\n")

function(write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()
write_if_changed(${LISTING} "${asm}")
write_if_changed(${TABLE} "${cc}")
