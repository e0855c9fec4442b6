# The window host under Wine on Xvfb (test_windows_window.py). It changes the prefix's DPI for a
# moment, which only another window test would see: those take the same lock; the console tests
# run alongside.
set(window_artefacts ${CMAKE_BINARY_DIR}/artefacts)
file(MAKE_DIRECTORY ${window_artefacts})
add_test(NAME e2e_wine_window COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/test_windows_window.py)
set_tests_properties(e2e_wine_window PROPERTIES LABELS e2e TIMEOUT 300 SKIP_RETURN_CODE 77 RESOURCE_LOCK wine_window
                     ENVIRONMENT "${e2e_env};ET_WINDOW_PROBE=$<TARGET_FILE:window-probe>;ET_ARTEFACTS=${window_artefacts}")
