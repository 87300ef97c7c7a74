# The libraries of the stack, found once for every package.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
# The desktop program's allocator; its settings' test is built in every
# build (apps/desktop/CMakeLists.txt).
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
# The desktop window; optional, so a machine without a display stack still
# builds every other package and the windowless program.
pkg_check_modules(GTKWEBKIT IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
find_package(LibArchive REQUIRED)
find_package(ZLIB REQUIRED)
find_package(EXPAT REQUIRED)
if(ZOLVEX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZOLVEX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
