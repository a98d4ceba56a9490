# t31_embed_bytes(TARGET INPUT OUTPUT NAMESPACE FUNCTION [HEADER]): adds to TARGET a source,
# generated at build time from the file INPUT by embed_bytes.cmake, that defines
# `std::span<const std::uint8_t> NAMESPACE::FUNCTION()` returning the file's bytes. A changed
# INPUT regenerates the source and rebuilds the target. DEPENDS names targets that make INPUT.
function(t31_embed_bytes target)
  cmake_parse_arguments(E "" "INPUT;OUTPUT;NAMESPACE;FUNCTION;HEADER" "DEPENDS" ${ARGN})
  foreach(v INPUT OUTPUT NAMESPACE FUNCTION)
    if(NOT E_${v})
      message(FATAL_ERROR "t31_embed_bytes(${target}): ${v} is required")
    endif()
  endforeach()
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_bytes.cmake)
  get_filename_component(input "${E_INPUT}" ABSOLUTE)
  get_filename_component(name "${input}" NAME)
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${E_OUTPUT} -DNAMESPACE=${E_NAMESPACE}
            -DFUNCTION=${E_FUNCTION} -DHEADER=${E_HEADER} -P ${script}
    DEPENDS ${input} ${script} ${E_DEPENDS}
    COMMENT "Embedding ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${E_OUTPUT})
endfunction()
