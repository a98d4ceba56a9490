# Delay-import libraries for the system DLLs that the Windows programs use but that are not
# "known DLLs" of Windows (bcrypt, crypt32, mswsock). A statically imported DLL of such a name is
# looked up in the executable's folder first, before any code runs: a DLL planted beside t31.exe
# (in Downloads, say) would load with administrator rights. Delay-imported, each loads on its
# first call, after the start of main has limited the search to the system folder
# (SetDefaultDllDirectories).
# GNU ld has no --delayload for PE; dlltool's --output-delaylib makes libraries whose __imp_
# entries start at a thunk that loads the DLL through __delayLoadHelper2 (libdelayimp). They are
# made at configure time from the .def files in cmake/delayload, which name the functions used; a
# function missing there comes from nowhere and fails the link, and the import-table check
# (scripts/check-imports) fails on any other DLL that is not a known one.
find_program(T31_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
set(T31_DELAY_IMPORTS)
foreach(dll bcrypt crypt32 mswsock)
  set(def ${CMAKE_SOURCE_DIR}/cmake/delayload/${dll}.def)
  set(out ${CMAKE_BINARY_DIR}/delayload/libdelay_${dll}.a)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/delayload)
  # dlltool leaves empty temporary files behind: it gets a folder of its own, removed after it.
  set(tmp ${CMAKE_BINARY_DIR}/delayload/tmp)
  file(MAKE_DIRECTORY ${tmp})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${tmp}
                          ${T31_DLLTOOL} --input-def ${def} --output-delaylib ${out}
                  RESULT_VARIABLE rc)
  file(REMOVE_RECURSE ${tmp})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dlltool could not make the delay-import library of ${dll}.dll")
  endif()
  list(APPEND T31_DELAY_IMPORTS ${out})
endforeach()
list(APPEND T31_DELAY_IMPORTS delayimp)
