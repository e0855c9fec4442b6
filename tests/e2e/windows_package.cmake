# The launcher's packaging under Wine (test_windows_package.py): its resources read back with
# Debian's python3-pefile, the installer and uninstaller, Authenticode signing.
if(NOT TARGET installer OR NOT EXISTS /usr/bin/python3)
  message(STATUS "no installer or no /usr/bin/python3: the packaging tests are left out")
  return()
endif()
get_target_property(package_exe installer EMBERTIDE_EXE)
get_target_property(package_icon ${package_exe} EMBERTIDE_ICON)
get_target_property(package_manifest ${package_exe} EMBERTIDE_MANIFEST)
get_target_property(package_setup installer EMBERTIDE_FILE)
set(package_env ${e2e_env} ET_LAUNCHER=$<TARGET_FILE:${package_exe}> ET_ICON=${package_icon}
                ET_MANIFEST=${package_manifest} ET_INSTALLER=${package_setup}
                "WINEDLLOVERRIDES=mscoree,mshtml=\;winemenubuilder.exe=d")
foreach(group Resources Installer Signing)
  add_test(NAME e2e_wine_package_${group}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_windows_package.py ${group})
  set_tests_properties(e2e_wine_package_${group} PROPERTIES
                       LABELS e2e TIMEOUT 300 SKIP_RETURN_CODE 77 ENVIRONMENT "${package_env}")
endforeach()
# The installer tests empty the prefix user's data folder (%LOCALAPPDATA%\EmberTide) and their
# registry key, and the launchers started write their log there: no other test that uses them
# runs meanwhile.
set_tests_properties(e2e_wine_package_Installer e2e_wine_package_Signing PROPERTIES RESOURCE_LOCK wine_user_profile)
