# Network configuration tests: the portable part (anywhere), the script composition and the
# network script under PowerShell 7 with test doubles (Linux, when pwsh is installed), and the
# Linux layer in a network namespace of its own (as root).
if(WIN32)
  t31_test(netconfig_tests SOURCES netconfig_test.cpp LIBS platform)
else()
  t31_test(netconfig_tests SOURCES netconfig_test.cpp netconfig_script_test.cpp netconfig_command_test.cpp
           LIBS platform test_support)
  target_compile_definitions(netconfig_tests PRIVATE
    T31_NETWORK_FAKES="${CMAKE_CURRENT_SOURCE_DIR}/netconfig_fakes.ps1")

  add_executable(netconfig_helper netconfig_helper.cpp)
  target_link_libraries(netconfig_helper PRIVATE platform)
  t31_test(netconfig_linux_tests SOURCES netconfig_linux_test.cpp LIBS platform test_support)
  add_dependencies(netconfig_linux_tests netconfig_helper)
endif()
