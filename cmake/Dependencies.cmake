# The libraries the engine and the tools use, each behind an interface target of ours so that
# the rest of the build names what it needs, not where a platform gets it:
#   et_dep_fmt      formatting            et_dep_json     the JSON tree reader (simdjson)
#   et_dep_zstd     Zstandard             et_dep_crypto   SHA-256, Ed25519, random keys
#   et_dep_unicode  character properties  et_dep_http     the HTTPS client
#   et_dep_gtest    GoogleTest + GoogleMock with its main
# On Linux they are Debian's packages; on Windows see cmake/windows/Dependencies.cmake.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows/Dependencies.cmake)
  return()
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(simdjson REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

add_library(et_dep_fmt INTERFACE)
target_link_libraries(et_dep_fmt INTERFACE fmt::fmt)
add_library(et_dep_json INTERFACE)
target_link_libraries(et_dep_json INTERFACE simdjson::simdjson)
add_library(et_dep_zstd INTERFACE)
target_link_libraries(et_dep_zstd INTERFACE PkgConfig::ZSTD)
add_library(et_dep_crypto INTERFACE)
target_link_libraries(et_dep_crypto INTERFACE OpenSSL::Crypto)
add_library(et_dep_unicode INTERFACE)
target_link_libraries(et_dep_unicode INTERFACE ICU::uc)
add_library(et_dep_http INTERFACE)
target_link_libraries(et_dep_http INTERFACE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  find_package(GTest REQUIRED)
  add_library(et_dep_gtest INTERFACE)
  target_link_libraries(et_dep_gtest INTERFACE GTest::gtest GTest::gmock GTest::gtest_main)
endif()
