# The Wintun API library that the Windows executable carries: T31_WINTUN_DLL names the published,
# signed wintun.dll, whose bytes become wintunImage() (platform/windows/wintun_image.hpp), the
# image that the driver code writes to its cache folder. Other systems ignore the variable.
# Included from src/platform/CMakeLists.txt after the platform library is defined (t31_embed_bytes:
# cmake/embed.cmake).
set(T31_WINTUN_DLL "" CACHE FILEPATH "the published wintun.dll (x86-64) to embed in the Windows build")
option(T31_WINTUN_STANDIN "Windows test builds: embed the test stand-in of wintun.dll (never for release)" OFF)
if(WIN32 AND T31_WINTUN_DLL STREQUAL "" AND T31_WINTUN_STANDIN)
  # A loopback library with the same exports, built from tests/platform/wintun_standin: the
  # executables of this tree are for tests under Wine only.
  message(WARNING "Embedding the TEST STAND-IN of wintun.dll: the executables of this tree must not be shipped.")
  enable_language(C)
  add_library(wintun_standin SHARED ${CMAKE_SOURCE_DIR}/tests/platform/wintun_standin/wintun_standin.c)
  set_target_properties(wintun_standin PROPERTIES PREFIX "" OUTPUT_NAME wintun
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/wintun_standin)
  target_link_options(wintun_standin PRIVATE -static-libgcc)
  set(t31_wintun_input ${CMAKE_BINARY_DIR}/wintun_standin/wintun.dll)
  set(t31_wintun_depends wintun_standin)
elseif(WIN32)
  if(T31_WINTUN_DLL STREQUAL "")
    message(FATAL_ERROR "The Windows build embeds wintun.dll: configure with -DT31_WINTUN_DLL=<path to the "
                        "published, signed wintun.dll (x86-64) from the Wintun release>.")
  endif()
  if(NOT EXISTS "${T31_WINTUN_DLL}" OR IS_DIRECTORY "${T31_WINTUN_DLL}")
    message(FATAL_ERROR "T31_WINTUN_DLL: no file at \"${T31_WINTUN_DLL}\".")
  endif()
  set(t31_wintun_input ${T31_WINTUN_DLL})
  set(t31_wintun_depends "")
endif()
if(WIN32)
  t31_embed_bytes(platform
    INPUT ${t31_wintun_input}
    DEPENDS ${t31_wintun_depends}
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/wintun_image.cpp
    NAMESPACE t31::platform
    FUNCTION wintunImage
    HEADER platform/windows/wintun_image.hpp)
endif()
