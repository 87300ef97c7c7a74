# The web front end (frontend/) is built by its own tool chain and linked
# into a target as data: `npm run build` (type check, lint, then Vite)
# writes the bundle into the build tree whenever a source, the lockfile or a
# setting changes, and cmake/embed_frontend.cmake turns the bundle into an
# assembler listing of .incbin lines plus the table that names them.

set(ZOLVEX_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(ZOLVEX_FRONTEND_DIST ${PROJECT_BINARY_DIR}/frontend/dist)

#
# The front end's packages are checked when the bundle is built, not at
# configure time: libraries, tests and benchmarks that do not embed the bundle
# configure and build without them.
function(zolvex_embed_frontend target)
  find_program(ZOLVEX_NPM npm)
  set(out ${PROJECT_BINARY_DIR}/frontend)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${ZOLVEX_FRONTEND_DIR}/src/*
    ${ZOLVEX_FRONTEND_DIR}/public/*)
  set(listing ${out}/frontend_files.S)
  set(table ${out}/frontend_table.cc)
  add_custom_command(
    OUTPUT ${out}/bundle.stamp ${listing} ${table}
    COMMAND ${CMAKE_COMMAND} -DFRONTEND_DIR=${ZOLVEX_FRONTEND_DIR} -DNPM=${ZOLVEX_NPM}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_frontend.cmake
    COMMAND ${ZOLVEX_NPM} run --silent build -- --outDir ${ZOLVEX_FRONTEND_DIST} --emptyOutDir
            --logLevel warn
    COMMAND ${CMAKE_COMMAND} -DDIST=${ZOLVEX_FRONTEND_DIST} -DLISTING=${listing}
            -DTABLE=${table} -P ${PROJECT_SOURCE_DIR}/cmake/embed_frontend.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${out}/bundle.stamp
    WORKING_DIRECTORY ${ZOLVEX_FRONTEND_DIR}
    DEPENDS ${sources}
            ${ZOLVEX_FRONTEND_DIR}/index.html
            ${ZOLVEX_FRONTEND_DIR}/package.json
            ${ZOLVEX_FRONTEND_DIR}/package-lock.json
            ${ZOLVEX_FRONTEND_DIR}/tsconfig.json
            ${ZOLVEX_FRONTEND_DIR}/eslint.config.js
            ${ZOLVEX_FRONTEND_DIR}/vite.config.ts
            ${PROJECT_SOURCE_DIR}/cmake/embed_frontend.cmake
            ${PROJECT_SOURCE_DIR}/cmake/check_frontend.cmake
    COMMENT "Building the web front end"
    VERBATIM)
  add_custom_target(${target}_bundle DEPENDS ${out}/bundle.stamp)
  target_sources(${target} PRIVATE ${listing} ${table})
  add_dependencies(${target} ${target}_bundle)
endfunction()
