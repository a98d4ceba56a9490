# The network script, embedded: network.ps1 beside this file becomes a byte array in a
# generated source of the platform library, so the same text serves Windows and the tests here.
# Included from src/platform/CMakeLists.txt after the platform library is defined.
set(t31_network_script ${CMAKE_CURRENT_LIST_DIR}/network.ps1)
set(t31_network_script_cpp ${CMAKE_CURRENT_BINARY_DIR}/network_script_text.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${t31_network_script})
file(READ ${t31_network_script} t31_script_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," t31_script_bytes "${t31_script_hex}")
file(WRITE ${t31_network_script_cpp}.in
"// Generated from src/platform/windows/linux_testable/network.ps1; do not edit.
#include \"platform/windows/linux_testable/network_script.hpp\"

namespace t31::platform {
namespace {
const unsigned char kBytes[] = {${t31_script_bytes} 0};
}  // namespace
std::string_view networkScriptSource() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes - 1}; }
}  // namespace t31::platform
")
# Rewritten only when the text changed, so an unchanged script costs no rebuild.
configure_file(${t31_network_script_cpp}.in ${t31_network_script_cpp} COPYONLY)
target_sources(platform PRIVATE ${t31_network_script_cpp})
