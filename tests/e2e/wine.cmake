# embertide-patch.exe end to end under Wine: the same Python tests and nginx test store as on
# Linux, each .exe run through Wine's loader (ET_WINE) in the build's Wine prefix. The groups
# are those whose behaviour differs between the systems (file replacement, processes, HTTPS);
# the rest of the engine is the same code, tested on Linux.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND OR NOT EXISTS ${EMBERTIDE_WINE})
  return()
endif()

# Holds a game file open during an update, as a running game does.
add_executable(hold-file hold_file_windows.cpp)
# A stand-in game that records how the launcher started it.
add_executable(record-args record_args_windows.cpp)
target_link_libraries(record-args PRIVATE shell32)

# The stores and sample games can come from a Linux build's tools (native, so quicker than under
# Wine); without one, from this build's, under Wine.
set(EMBERTIDE_LINUX_BUILD "" CACHE PATH "a Linux build folder whose embertide-publish and make-sample-game the Wine tests use")
set(publish $<TARGET_FILE:embertide-publish>)
set(samplegame $<TARGET_FILE:make-sample-game>)
if(EMBERTIDE_LINUX_BUILD)
  set(publish ${EMBERTIDE_LINUX_BUILD}/tools/publish/embertide-publish)
  set(samplegame ${EMBERTIDE_LINUX_BUILD}/tools/samplegame/make-sample-game)
endif()

set(e2e_env PYTHONDONTWRITEBYTECODE=1 ET_WINE=${EMBERTIDE_WINE} WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all
            ET_PATCH=$<TARGET_FILE:embertide-patch> ET_PUBLISH=${publish} ET_SAMPLEGAME=${samplegame}
            ET_HOLD_FILE=$<TARGET_FILE:hold-file>)
# The key the patcher has built in is this build's.
if(NOT EMBERTIDE_PUBLIC_KEY_FILE)
  list(APPEND e2e_env ET_DEV_KEY=${EMBERTIDE_DEV_KEY_DIR}/dev.key ET_DEV_PUB=${EMBERTIDE_DEV_KEY_DIR}/dev.pub)
endif()
foreach(group InstallAndUpdate Interruptions Trust FilesInUse)
  add_test(NAME e2e_wine_patch_${group}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/test_patch.py ${group})
  set_tests_properties(e2e_wine_patch_${group} PROPERTIES
                       LABELS e2e TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT "${e2e_env}")
endforeach()

# The launcher without a window: self-update and Play.
foreach(group SelfUpdate Play)
  add_test(NAME e2e_wine_launcher_${group}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/test_launcher_windows.py ${group})
  set_tests_properties(e2e_wine_launcher_${group} PROPERTIES
                       LABELS e2e TIMEOUT 600 SKIP_RETURN_CODE 77
                       ENVIRONMENT "${e2e_env};ET_LAUNCHER=$<TARGET_FILE:embertide-launcher>;ET_RECORD_ARGS=$<TARGET_FILE:record-args>")
endforeach()
include(${CMAKE_CURRENT_SOURCE_DIR}/windows_window.cmake)
include(windows_package.cmake)
