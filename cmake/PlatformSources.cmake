# et_platform_sources(OUT GLOB...): the sources matched by the globs, for the platform being
# built. A file NAME_win.cpp (the Windows side of an operating-system call) or NAME_gcrypt.cpp
# (crypto through libgcrypt, which Windows builds use in place of libcrypto) replaces NAME.cpp on
# Windows; elsewhere both kinds are left out. Portable code shared by the two sides lives in a
# file of its own, built everywhere.
function(et_platform_sources out)
  file(GLOB all CONFIGURE_DEPENDS ${ARGN})
  set(kept "")
  foreach(f IN LISTS all)
    if(f MATCHES "_(win|gcrypt)\\.cpp$")
      if(WIN32)
        list(APPEND kept ${f})
      endif()
      continue()
    endif()
    string(REGEX REPLACE "\\.cpp$" "" stem "${f}")
    if(WIN32 AND (EXISTS ${stem}_win.cpp OR EXISTS ${stem}_gcrypt.cpp))
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()
