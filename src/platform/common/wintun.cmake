# The Wintun API library that the Windows executable carries: T31_WINTUN_DLL names the published,
# signed wintun.dll, whose bytes become wintunImage() (platform/windows/wintun_image.hpp), the
# image that the driver code writes to its cache folder. Other systems ignore the variable.
# Included from src/platform/CMakeLists.txt after the platform library is defined.
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)
set(T31_WINTUN_DLL "" CACHE FILEPATH "the published wintun.dll (x86-64) to embed in the Windows build")
if(WIN32)
  if(T31_WINTUN_DLL STREQUAL "")
    message(FATAL_ERROR "The Windows build embeds wintun.dll: configure with -DT31_WINTUN_DLL=<path to the "
                        "published, signed wintun.dll (x86-64) from the Wintun release>.")
  endif()
  if(NOT EXISTS "${T31_WINTUN_DLL}" OR IS_DIRECTORY "${T31_WINTUN_DLL}")
    message(FATAL_ERROR "T31_WINTUN_DLL: no file at \"${T31_WINTUN_DLL}\".")
  endif()
  t31_embed_bytes(platform
    INPUT ${T31_WINTUN_DLL}
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/wintun_image.cpp
    NAMESPACE t31::platform
    FUNCTION wintunImage
    HEADER platform/windows/wintun_image.hpp)
endif()
