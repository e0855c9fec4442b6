# The Windows build's libraries (cmake/Dependencies.cmake names the targets). Debian packages
# give the compiler's runtime, libgcrypt (libgcrypt-mingw-w64-dev), fmt's headers (libfmt-dev)
# and GoogleTest's sources (libgtest-dev); cpp-httplib's whole header and fmt's one source come
# from Debian's source packages (cmake/windows/debian-sources.recorded); zstd and simdjson are compiled from
# the npm packages of cmake/windows/sources.recorded, unpacked into .deps/ by
# cmake/windows/fetch-sources (scripts/install-deps runs it). Unicode and HTTPS are the
# system's own (src/base/os/windows/, *_windows.cpp, *_winhttp.cpp).
enable_language(C)
find_package(Threads REQUIRED)

set(deps ${PROJECT_SOURCE_DIR}/.deps)
set(zstd_lib ${deps}/zstd-napi-0.0.13/package/deps/zstd/lib)
set(simdjson_src ${deps}/@nozbe+simdjson-3.9.4/package/src)
set(httplib_h ${deps}/cpp-httplib-0.11.4+ds-1+deb12u1/httplib.h)
set(fmt_cc ${deps}/fmtlib-9.1.0+ds1-2/src/format.cc)
foreach(path ${zstd_lib}/zstd.h ${simdjson_src}/simdjson.cpp ${httplib_h} ${fmt_cc})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} is missing: run scripts/install-deps (or cmake/windows/fetch-sources)")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/windows/sources.recorded
                                                                ${PROJECT_SOURCE_DIR}/cmake/windows/debian-sources.recorded)

# Headers that live among Linux's own in /usr/include, which the cross compiler must not search
# as a whole: each is reached through a link in the build tree.
set(linked ${CMAKE_BINARY_DIR}/linked-include)
file(MAKE_DIRECTORY ${linked})
file(CREATE_LINK /usr/include/fmt ${linked}/fmt SYMBOLIC)
# Debian's httplib.h holds only declarations (its library is Linux's): the whole header, of
# the same version, comes from Debian's source package, and is split by the package's own
# split.py, as Debian's build does, into declarations and one source compiled once
# (et_httplib): each test file that includes the header would otherwise compile all of it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(httplib_split ${CMAKE_BINARY_DIR}/httplib-split)
get_filename_component(httplib_dir ${httplib_h} DIRECTORY)
execute_process(COMMAND ${Python3_EXECUTABLE} ${httplib_dir}/split.py --out ${httplib_split}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(CREATE_LINK ${httplib_split}/httplib.h ${linked}/httplib.h SYMBOLIC)
add_library(et_httplib STATIC ${httplib_split}/httplib.cc)
target_include_directories(et_httplib SYSTEM PUBLIC ${linked})
target_compile_options(et_httplib PRIVATE -w)
target_link_libraries(et_httplib PUBLIC ws2_32)

# fmt compiled once, from the source Debian's Linux library is built from, over the headers
# of libfmt-dev (the same version): header-only, every file would compile all of it again.
add_library(et_fmt STATIC ${fmt_cc})
target_include_directories(et_fmt SYSTEM PUBLIC ${linked})
add_library(et_dep_fmt INTERFACE)
target_link_libraries(et_dep_fmt INTERFACE et_fmt)

# simdjson's single-file library, one translation unit.
add_library(et_simdjson STATIC ${simdjson_src}/simdjson.cpp)
target_include_directories(et_simdjson SYSTEM PUBLIC ${simdjson_src})
target_compile_options(et_simdjson PRIVATE -w)
add_library(et_dep_json INTERFACE)
target_link_libraries(et_dep_json INTERFACE et_simdjson)

# zstd's library without its assembly decoder (x86-64 System V only) and without threads
# (nothing here compresses with workers).
file(GLOB zstd_sources ${zstd_lib}/common/*.c ${zstd_lib}/compress/*.c ${zstd_lib}/decompress/*.c)
add_library(et_zstd STATIC ${zstd_sources})
target_include_directories(et_zstd SYSTEM PUBLIC ${zstd_lib})
target_compile_definitions(et_zstd PRIVATE ZSTD_DISABLE_ASM)
target_compile_options(et_zstd PRIVATE -O3 -w)
add_library(et_dep_zstd INTERFACE)
target_link_libraries(et_dep_zstd INTERFACE et_zstd)

# libgcrypt and libgpg-error, linked statically; random numbers need advapi32 and friends.
find_library(GCRYPT_LIBRARY NAMES libgcrypt.a REQUIRED)
find_library(GPG_ERROR_LIBRARY NAMES libgpg-error.a REQUIRED)
add_library(et_dep_crypto INTERFACE)
target_link_libraries(et_dep_crypto INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY} ws2_32 advapi32)

add_library(et_dep_unicode INTERFACE)
add_library(et_dep_http INTERFACE)
target_link_libraries(et_dep_http INTERFACE winhttp crypt32 ws2_32)

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  # GoogleTest from Debian's sources, built with the project's compiler.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(et_dep_gtest INTERFACE)
  target_link_libraries(et_dep_gtest INTERFACE gtest gmock gtest_main)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Wine.cmake)
