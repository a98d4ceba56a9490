# t31_read_version(<source dir> <variable>): the client version "X.Y.Z" from the one place it is
# written, the client's own constant in src/protocol/version.hpp (sent in every request). The
# project, the Windows version resource, the release packages and the window script take it from
# there. Usable in script mode (cmake -P) too.
function(t31_read_version source_dir variable)
  file(STRINGS ${source_dir}/src/protocol/version.hpp line REGEX "Version = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" version "${line}")
  if(NOT version)
    message(FATAL_ERROR "no version found in src/protocol/version.hpp")
  endif()
  set(${variable} ${version} PARENT_SCOPE)
endfunction()
