find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# utf8proc's pkg-config file reports an older version than the library: no version constraint.
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# backward-cpp is header-only; libdw gives it file names and line numbers.
find_path(BACKWARD_INCLUDE_DIR backward.hpp REQUIRED)
find_library(LIBDW_LIBRARY dw REQUIRED)
# HTTP client of the program (token server requests; the player's HTTP feeding).
find_package(CURL REQUIRED)
# ZIP archives: the extractor's release wheels.
find_package(LibArchive REQUIRED)
# cpp-httplib: the web manager's server, and the loopback HTTP servers of the tests and benchmarks. Debian
# builds it as a library: its compile flags (OpenSSL, zlib, brotli) must match the library's, so they come
# from its pkg-config file.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# libzip: the ZIP file a downloaded list is packed into (entries stored or deflated one by one).
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# libebur128: the loudness of what plays (EBU R128). libopus and libogg: the page's live listening stream.
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(OGG REQUIRED IMPORTED_TARGET ogg)
if(VELMORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELMORA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
# The page's component kit, from Debian's libjs-bootstrap5; the build copies it beside the program.
find_path(VELMORA_BOOTSTRAP_DIR css/bootstrap.min.css
          PATHS /usr/share/javascript/bootstrap5 NO_DEFAULT_PATH REQUIRED)
