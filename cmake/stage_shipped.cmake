# Lays the folders the desktop program ships with beside a program folder
# DEST, from the checkout SOURCE_DIR: the agent host's scripts (and its
# package.json) in DEST/agent-host with the files of its node_modules that
# the host loads when it runs (agent_host_runtime_files.mjs says which:
# better-sqlite3's scripts, its native module and the package.json files,
# not its sources, build leftovers or install-time helpers) and the licence
# files of those packages in DEST/agent-host/licenses/<package>, and the
# official plug-in folder plugin-packages in DEST/plugin-packages when the
# checkout has one. Run with cmake -P at every build for the build tree and
# at install time for an installation, so both find the same folders the
# same way (beside the program).
cmake_policy(VERSION 3.25)
if(NOT SOURCE_DIR OR NOT DEST)
  message(FATAL_ERROR "stage_shipped: SOURCE_DIR and DEST are required")
endif()

# Makes DEST_ROOT hold exactly the files FILES (paths relative to both
# roots) of SOURCE_ROOT: each copied only when it differs, every other file
# and every emptied folder removed. A build that changes nothing leaves the
# build tree's folders untouched, so a program running from them meanwhile
# never meets one half gone.
function(sync_files source_root dest_root files)
  set(wanted "")
  foreach(rel IN LISTS files)
    get_filename_component(folder ${dest_root}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(COPY_FILE ${source_root}/${rel} ${dest_root}/${rel} ONLY_IF_DIFFERENT)
    list(APPEND wanted ${rel})
  endforeach()
  if(NOT IS_DIRECTORY ${dest_root})
    return()
  endif()
  file(GLOB_RECURSE present RELATIVE ${dest_root} LIST_DIRECTORIES false ${dest_root}/*)
  foreach(rel IN LISTS present)
    if(NOT rel IN_LIST wanted)
      file(REMOVE ${dest_root}/${rel})
    endif()
  endforeach()
  file(GLOB_RECURSE folders LIST_DIRECTORIES true ${dest_root}/*)
  list(SORT folders ORDER DESCENDING)
  foreach(folder IN LISTS folders)
    if(IS_DIRECTORY ${folder} AND NOT IS_SYMLINK ${folder})
      file(GLOB inside ${folder}/*)
      if(NOT inside)
        file(REMOVE_RECURSE ${folder})
      endif()
    endif()
  endforeach()
  file(GLOB inside ${dest_root}/*)
  if(NOT inside)
    file(REMOVE_RECURSE ${dest_root})
  endif()
endfunction()

set(host ${SOURCE_DIR}/agent-host)
file(GLOB scripts LIST_DIRECTORIES false ${host}/*.mjs ${host}/package.json ${host}/package-lock.json)
list(FILTER scripts EXCLUDE REGEX "\\.test\\.mjs$")
file(MAKE_DIRECTORY ${DEST}/agent-host)
foreach(f IN LISTS scripts)
  get_filename_component(name ${f} NAME)
  file(COPY_FILE ${f} ${DEST}/agent-host/${name} ONLY_IF_DIFFERENT)
endforeach()
set(modules "")
set(licences "")
if(IS_DIRECTORY ${host}/node_modules)
  find_program(node_program node)
  set(runtime_files "")
  if(node_program)
    execute_process(
      COMMAND ${node_program} ${CMAKE_CURRENT_LIST_DIR}/agent_host_runtime_files.mjs ${host}
      OUTPUT_VARIABLE runtime_files
      ERROR_VARIABLE runtime_error
      RESULT_VARIABLE runtime_status
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT runtime_status EQUAL 0)
      # Without its binding the host runs without its session store; what
      # would not load is not shipped.
      message(WARNING "stage_shipped: agent host packages not shipped: ${runtime_error}")
      set(runtime_files "")
    endif()
  else()
    message(WARNING "stage_shipped: no node to tell which agent host packages run")
  endif()
  string(REPLACE "\n" ";" runtime_files "${runtime_files}")
  foreach(rel IN LISTS runtime_files)
    if(NOT rel MATCHES "^node_modules/(.+)$")
      continue()
    endif()
    list(APPEND modules ${CMAKE_MATCH_1})
    # Each package's licence goes with it, outside node_modules.
    if(rel MATCHES "^node_modules/(.+)/package\\.json$")
      set(package ${CMAKE_MATCH_1})
      file(GLOB found RELATIVE ${host}/node_modules LIST_DIRECTORIES false
        ${host}/node_modules/${package}/LICEN[CS]E*)
      list(APPEND licences ${found})
    endif()
  endforeach()
endif()
sync_files(${host}/node_modules ${DEST}/agent-host/node_modules "${modules}")
sync_files(${host}/node_modules ${DEST}/agent-host/licenses "${licences}")

# The whole folder, whatever it holds; what went away at the source goes
# away here too.
set(plugins "")
if(IS_DIRECTORY ${SOURCE_DIR}/plugin-packages)
  file(GLOB_RECURSE plugins RELATIVE ${SOURCE_DIR}/plugin-packages LIST_DIRECTORIES false
    ${SOURCE_DIR}/plugin-packages/*)
endif()
sync_files(${SOURCE_DIR}/plugin-packages ${DEST}/plugin-packages "${plugins}")
