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
