# Writes a C++ source that carries the bytes of a file, run at build time:
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=ns -DFUNCTION=name [-DHEADER=path] -P embed_bytes.cmake
# The source defines `std::span<const std::uint8_t> NAMESPACE::FUNCTION()` (and includes HEADER,
# which declares it, when given). The output is rewritten only when its text changes.
foreach(v INPUT OUTPUT NAMESPACE FUNCTION)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "embed_bytes.cmake: ${v} is not set")
  endif()
endforeach()
if(NOT EXISTS "${INPUT}" OR IS_DIRECTORY "${INPUT}")
  message(FATAL_ERROR "embed_bytes.cmake: no file ${INPUT}")
endif()

file(SIZE "${INPUT}" size)
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# 32 bytes a line keeps the source readable by editors and diff tools.
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
       "\\1\n" bytes "${bytes}")
if(size EQUAL 0)
  set(bytes "0")  # an array cannot be empty; the span below still has size 0
endif()
get_filename_component(name "${INPUT}" NAME)
set(include_line "")
if(DEFINED HEADER AND NOT "${HEADER}" STREQUAL "")
  set(include_line "#include \"${HEADER}\"\n")
endif()

set(text "// Generated from ${name} (${size} bytes) at build time; do not edit.
#include <cstdint>
#include <span>
${include_line}
namespace ${NAMESPACE} {
namespace {
alignas(16) const std::uint8_t kBytes[] = {
${bytes}};
}  // namespace

std::span<const std::uint8_t> ${FUNCTION}() { return {kBytes, ${size}}; }

}  // namespace ${NAMESPACE}
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
