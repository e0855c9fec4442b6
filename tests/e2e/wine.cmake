# embertide-patch.exe end to end under Wine: the same Python tests and nginx test store as on
# Linux, each tool run through Wine's loader (ET_WINE) in the build's Wine prefix. The groups
# are those whose behaviour differs between the systems (file replacement, processes, HTTPS);
# the rest of the engine is the same code, tested on Linux.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND OR NOT TARGET embertide-patch OR NOT EXISTS ${EMBERTIDE_WINE})
  return()
endif()

# Holds a game file open during an update, as a running game does.
add_executable(hold-file hold_file_win.cpp)

set(e2e_env PYTHONDONTWRITEBYTECODE=1 ET_WINE=${EMBERTIDE_WINE} WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all
            ET_PATCH=$<TARGET_FILE:embertide-patch> ET_PUBLISH=$<TARGET_FILE:embertide-publish>
            ET_SAMPLEGAME=$<TARGET_FILE:make-sample-game> ET_HOLD_FILE=$<TARGET_FILE:hold-file>)
if(NOT EMBERTIDE_PUBLIC_KEY_FILE)
  list(APPEND e2e_env ET_DEV_KEY=${EMBERTIDE_DEV_KEY_DIR}/dev.key ET_DEV_PUB=${EMBERTIDE_DEV_KEY_DIR}/dev.pub)
endif()
foreach(group InstallAndUpdate Interruptions Trust FilesInUse)
  add_test(NAME e2e_wine_patch_${group}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/test_patch.py ${group})
  set_tests_properties(e2e_wine_patch_${group} PROPERTIES
                       LABELS e2e TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT "${e2e_env}")
endforeach()
