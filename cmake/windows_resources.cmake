# Gives a Windows executable of T31 its version information (from the project version, which
# comes from src/protocol/version.hpp), its application manifest and the icon.
#   t31_windows_resources(<target> NAME <file name without .exe> DESCRIPTION <text>)
# The company and copyright are those of the window's footer.
set(T31_RC_COMPANY "Blue Heron")
set(T31_RC_COPYRIGHT "© 2026 Blue Heron · All rights reserved")

function(t31_windows_resources target)
  cmake_parse_arguments(arg "" "NAME;DESCRIPTION" "" ${ARGN})
  set(T31_RC_NAME ${arg_NAME})
  set(T31_RC_DESCRIPTION ${arg_DESCRIPTION})
  set(T31_RC_ICON ${CMAKE_SOURCE_DIR}/app/windows/t31.ico)
  set(T31_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}.manifest)
  set(T31_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  configure_file(${CMAKE_SOURCE_DIR}/app/windows/app.manifest.in ${T31_RC_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/app/windows/resources.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}_resources.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}_resources.rc)
  # windres reads the icon and the manifest itself: a changed file rebuilds the resources.
  set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}_resources.rc APPEND PROPERTY
               OBJECT_DEPENDS ${T31_RC_ICON} ${T31_RC_MANIFEST})
endfunction()
