# Lays the folders the desktop program ships with beside a program folder
# DEST, from the checkout SOURCE_DIR: the agent host's scripts (and its
# package.json and node_modules when it has them) in DEST/agent-host, and
# the official plug-in folder plugin-packages in DEST/plugin-packages when
# the checkout has one. Run with cmake -P at every build for the build tree
# and at install time for an installation, so both find the same folders
# the same way (beside the program).
if(NOT SOURCE_DIR OR NOT DEST)
  message(FATAL_ERROR "stage_shipped: SOURCE_DIR and DEST are required")
endif()

set(host ${SOURCE_DIR}/agent-host)
file(GLOB scripts LIST_DIRECTORIES false ${host}/*.mjs ${host}/package.json ${host}/package-lock.json)
list(FILTER scripts EXCLUDE REGEX "\\.test\\.mjs$")
file(MAKE_DIRECTORY ${DEST}/agent-host)
foreach(f IN LISTS scripts)
  get_filename_component(name ${f} NAME)
  file(COPY_FILE ${f} ${DEST}/agent-host/${name} ONLY_IF_DIFFERENT)
endforeach()
if(IS_DIRECTORY ${host}/node_modules)
  file(REMOVE_RECURSE ${DEST}/agent-host/node_modules)
  file(COPY ${host}/node_modules DESTINATION ${DEST}/agent-host)
endif()

# The whole folder, whatever it holds; one that went away at the source
# goes away here too.
file(REMOVE_RECURSE ${DEST}/plugin-packages)
if(IS_DIRECTORY ${SOURCE_DIR}/plugin-packages)
  file(COPY ${SOURCE_DIR}/plugin-packages DESTINATION ${DEST})
endif()
