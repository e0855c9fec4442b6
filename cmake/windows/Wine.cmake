# The Wine prefix the tests run in (CMAKE_CROSSCOMPILING_EMULATOR of the toolchain file): made
# once, by the first configure, so that no two tests race to create it.
if(NOT CMAKE_CROSSCOMPILING OR EXISTS ${CMAKE_BINARY_DIR}/wine/system.reg)
  return()
endif()
if(NOT EXISTS ${EMBERTIDE_WINE})
  message(WARNING "${EMBERTIDE_WINE} not found: the Windows tests cannot run (scripts/install-deps installs wine64)")
  return()
endif()
message(STATUS "Making the Wine prefix ${CMAKE_BINARY_DIR}/wine")
# Through sh with its output to /dev/null: the wine server it leaves running would otherwise hold
# the pipes open; `wineserver -w` then waits until the prefix is written and the server gone.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " wine)
get_filename_component(wine_dir ${EMBERTIDE_WINE} DIRECTORY)
execute_process(COMMAND sh -c "${wine} wineboot --init >/dev/null 2>&1 && WINEPREFIX=${CMAKE_BINARY_DIR}/wine ${wine_dir}/wineserver -w"
                RESULT_VARIABLE wine_result)
if(NOT wine_result EQUAL 0)
  message(WARNING "wineboot failed (${wine_result}): the Windows tests cannot run")
endif()
