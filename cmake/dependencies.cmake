# Debian 12 packages only (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
# Recordings are one zstd stream.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
# ngtcp2 from Debian's source package with a correction (target quandrel_ngtcp2).
add_subdirectory(${CMAKE_SOURCE_DIR}/third_party/ngtcp2 ${CMAKE_BINARY_DIR}/third_party/ngtcp2)
if(QUANDREL_BUILD_APP)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  # Unicode's default case mapping for symbols, the same library the web view upper-cases with.
  pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
  # The alert tone.
  pkg_check_modules(GST REQUIRED IMPORTED_TARGET gstreamer-1.0)
endif()
if(QUANDREL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
