# Run before the front end's bundle is built: says what a machine lacks
# instead of letting npm fail with a less helpful message.
#   cmake -DFRONTEND_DIR=... -DNPM=... -P check_frontend.cmake
if(NOT NPM OR NPM MATCHES "-NOTFOUND$")
  message(FATAL_ERROR "npm is missing: the desktop program embeds the web front end; "
                      "run scripts/install-deps")
endif()
if(NOT EXISTS ${FRONTEND_DIR}/node_modules/.package-lock.json)
  message(FATAL_ERROR "frontend/node_modules is missing: the desktop program embeds the "
                      "web front end; run scripts/install-deps (it runs npm ci in frontend/)")
endif()
# A lockfile changed since the packages were installed (a merge that adds
# one, such as the lint's) is met by npm ci, not by a missing command later.
if(${FRONTEND_DIR}/package-lock.json IS_NEWER_THAN ${FRONTEND_DIR}/node_modules/.package-lock.json)
  message(FATAL_ERROR "frontend/package-lock.json is newer than the installed packages: "
                      "run npm ci in frontend/ (or scripts/install-deps)")
endif()
