# The per-user installer (packaging/windows/installer.nsi, Debian's makensis):
# embertide_windows_installer(TARGET EXE_TARGET) adds TARGET, which packs EXE_TARGET's file
# (with the icon embertide_windows_resources gave it) into
# BUILD/EmberTide-Setup-<version>.exe. scripts/sign-windows builds it after signing the launcher,
# so that the installer carries the signed build.
find_program(EMBERTIDE_MAKENSIS makensis)

function(embertide_windows_installer target exe_target)
  if(NOT EMBERTIDE_MAKENSIS)
    message(STATUS "makensis not found: no installer target (scripts/install-deps installs nsis)")
    return()
  endif()
  get_target_property(icon ${exe_target} EMBERTIDE_ICON)
  set(nsi ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi)
  set(out ${CMAKE_BINARY_DIR}/EmberTide-Setup-${EMBERTIDE_VERSION}.exe)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${EMBERTIDE_MAKENSIS} -V2 -NOCD -DLAUNCHER_EXE=$<TARGET_FILE:${exe_target}>
                             -DICON=${icon} -DVERSION=${EMBERTIDE_VERSION} -DVERSION4=${EMBERTIDE_RC_VERSION_DOTTED}
                             -DOUTFILE=${out} ${nsi}
                     DEPENDS ${exe_target} ${nsi} ${icon}
                     COMMENT "Installer ${out}" VERBATIM)
  add_custom_target(${target} DEPENDS ${out})
  set_target_properties(${target} PROPERTIES EMBERTIDE_FILE ${out} EMBERTIDE_EXE ${exe_target})
endfunction()
