# Writes the source file that tells a build which version and commit it was
# made from, and whether tracked files of the checkout differed from that
# commit (a build with local changes must not pass for the clean one). Run at every build (cmake -P) with SOURCE_DIR, OUTPUT and
# VERSION; the file is rewritten only when its text changes, so a build of
# the same commit compiles nothing and a new commit recompiles this one file.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" log -1 --format=%H%n%cI
  OUTPUT_VARIABLE record
  RESULT_VARIABLE status
  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
set(commit "")
set(commit_time "")
if(status EQUAL 0 AND record)
  string(REPLACE "\n" ";" lines "${record}")
  list(LENGTH lines count)
  if(count EQUAL 2)
    list(GET lines 0 commit)
    list(GET lines 1 commit_time)
  endif()
endif()
if(NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "")
  set(commit_time "")
endif()
set(modified "")
if(commit)
  execute_process(
    COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
    OUTPUT_VARIABLE changes
    RESULT_VARIABLE status
    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR changes)
    set(modified "dirty")
  endif()
endif()
if(NOT VERSION MATCHES "^[0-9A-Za-z.+-]*$")
  set(VERSION "")
endif()
set(text "// Generated at build time: the version and commit of this build.
namespace zolvex::buildinfo {
extern const char kStampedProductVersion[] = \"${VERSION}\";
extern const char kStampedCommit[] = \"${commit}\";
extern const char kStampedCommitTime[] = \"${commit_time}\";
extern const char kStampedModified[] = \"${modified}\";
}  // namespace zolvex::buildinfo
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
