# The resources of a Windows program (embertide_windows_resources): the icon group made from
# assets/icons at build time (icotool), the version record and the application manifest
# (packaging/windows/launcher.rc.in, launcher.manifest.in). The version is EMBERTIDE_VERSION; in
# the numeric fields a label that is not dotted numbers ("dev") becomes 0.0.0.0.
find_program(EMBERTIDE_ICOTOOL icotool)

set(rc_parts 0 0 0 0)
if(EMBERTIDE_VERSION MATCHES "^([0-9]+)\\.([0-9]+)(\\.([0-9]+))?(\\.([0-9]+))?$")
  set(rc_parts ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} 0 0)
  if(CMAKE_MATCH_4)
    list(REMOVE_AT rc_parts 2)
    list(INSERT rc_parts 2 ${CMAKE_MATCH_4})
  endif()
  if(CMAKE_MATCH_6)
    list(REMOVE_AT rc_parts 3)
    list(APPEND rc_parts ${CMAKE_MATCH_6})
  endif()
endif()
list(JOIN rc_parts "," EMBERTIDE_RC_VERSION_COMMAS)
list(JOIN rc_parts "." EMBERTIDE_RC_VERSION_DOTTED)
unset(rc_parts)

# embertide_windows_resources(TARGET FILE_NAME "Name.exe" DESCRIPTION "text")
function(embertide_windows_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILE_NAME;DESCRIPTION" "")
  if(NOT arg_FILE_NAME OR NOT arg_DESCRIPTION)
    message(FATAL_ERROR "embertide_windows_resources(${target}) needs FILE_NAME and DESCRIPTION")
  endif()
  if(NOT EMBERTIDE_ICOTOOL)
    message(FATAL_ERROR "icotool not found (scripts/install-deps installs icoutils)")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(icons)
  # Largest first; the 256 px image stays PNG inside the icon, the others become 32-bit bitmaps.
  foreach(size 256 64 48 32 16)
    list(APPEND icons ${PROJECT_SOURCE_DIR}/assets/icons/embertide-${size}.png)
  endforeach()
  list(POP_FRONT icons largest)
  add_custom_command(OUTPUT ${dir}/embertide.ico
                     COMMAND ${EMBERTIDE_ICOTOOL} -c -o ${dir}/embertide.ico --raw=${largest} ${icons}
                     DEPENDS ${largest} ${icons}
                     COMMENT "Icon group of ${arg_FILE_NAME}" VERBATIM)

  set(rc_icon ${dir}/embertide.ico)
  set(rc_manifest ${dir}/launcher.manifest)
  set(rc_version_commas ${EMBERTIDE_RC_VERSION_COMMAS})
  set(rc_version_dotted ${EMBERTIDE_RC_VERSION_DOTTED})
  set(rc_description ${arg_DESCRIPTION})
  set(rc_file_name ${arg_FILE_NAME})
  string(REGEX REPLACE "\\.exe$" "" rc_internal_name "${arg_FILE_NAME}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/launcher.manifest.in ${rc_manifest} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/launcher.rc.in ${dir}/resources.rc @ONLY)
  # windres reports no dependencies: the object is rebuilt when the icon or manifest change.
  set_source_files_properties(${dir}/resources.rc PROPERTIES OBJECT_DEPENDS "${dir}/embertide.ico;${rc_manifest}")
  target_sources(${target} PRIVATE ${dir}/resources.rc)
  set_target_properties(${target} PROPERTIES EMBERTIDE_ICON ${dir}/embertide.ico EMBERTIDE_MANIFEST ${rc_manifest})
endfunction()
