# The window host under Wine on Xvfb (test_windows_window.py). Serial: it changes the prefix's
# DPI for a moment, which another window test would see.
set(window_artefacts ${CMAKE_BINARY_DIR}/artefacts)
file(MAKE_DIRECTORY ${window_artefacts})
add_test(NAME e2e_wine_window COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/test_windows_window.py)
set_tests_properties(e2e_wine_window PROPERTIES LABELS e2e TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
                     ENVIRONMENT "${e2e_env};ET_WINDOW_PROBE=$<TARGET_FILE:window-probe>;ET_ARTEFACTS=${window_artefacts}")
