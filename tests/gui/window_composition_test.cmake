# The composition of the window script (cmake/gui_window.cmake), on the build machine:
#   cmake -DSOURCE_DIR=<source tree> -DBUILT=<the tree's gui/window.ps1> -DSCRATCH=<folder> -P window_composition_test.cmake
# 1. The script the build composed (BUILT, the one t31.exe carries) is byte for byte what the
#    sources make now, and composing twice gives the same bytes.
# 2. On a copy of the sources with another version and another stop table, the composed script
#    holds those values and every other byte as before.
# 3. Broken sources are refused, each for its reason.
# Prints one line per failed check and fails when any did.
cmake_minimum_required(VERSION 3.25)
foreach(v SOURCE_DIR BUILT SCRATCH)
  if(NOT ${v})
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=… -DBUILT=… -DSCRATCH=… -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()
set(tool ${SOURCE_DIR}/cmake/gui_window.cmake)
set_property(GLOBAL PROPERTY t31_failures 0)
function(fail text)
  message("FAIL ${text}")
  get_property(n GLOBAL PROPERTY t31_failures)
  math(EXPR n "${n} + 1")
  set_property(GLOBAL PROPERTY t31_failures ${n})
endfunction()
# A composed script's text (file(READ) drops the CR of each CR LF, and the script has no other).
function(read_script path variable)
  file(READ ${path} text)
  string(REPLACE "\n" "\r\n" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})

# Composes the tree at <source> into <output>; <result> is cmake's exit status, <errors> its output.
function(compose source output result errors)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${source} -DOUTPUT=${output} -P ${tool}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} ${rc} PARENT_SCOPE)
  set(${errors} "${out}${err}" PARENT_SCOPE)
endfunction()

# --- 1. The build's script, and determinism ------------------------------------------------------
compose(${SOURCE_DIR} ${SCRATCH}/first.ps1 rc errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "FAIL the sources do not compose:\n${errors}")
endif()
compose(${SOURCE_DIR} ${SCRATCH}/second.ps1 rc errors)
file(SHA256 ${SCRATCH}/first.ps1 first)
file(SHA256 ${SCRATCH}/second.ps1 second)
if(NOT first STREQUAL second)
  fail("two compositions of the same sources differ")
endif()
if(NOT EXISTS ${BUILT})
  fail("${BUILT} is missing: build the tree first (the app_lib target composes it)")
else()
  file(SHA256 ${BUILT} built)
  if(NOT built STREQUAL first)
    fail("${BUILT} is not what gui/window/ makes now: build the tree again")
  endif()
endif()
file(READ ${SCRATCH}/first.ps1 start LIMIT 5 HEX)
if(NOT start STREQUAL "efbbbf0d0a")
  fail("the script does not begin with a byte-order mark alone on its line: ${start}")
endif()
read_script(${SCRATCH}/first.ps1 script)

# --- 2. The values come from their sources -------------------------------------------------------
# A copy of what the composition reads.
set(copy ${SCRATCH}/tree)
function(fresh_copy)
  file(REMOVE_RECURSE ${copy})
  file(MAKE_DIRECTORY ${copy}/gui ${copy}/src/protocol ${copy}/src/vpn)
  file(COPY ${SOURCE_DIR}/gui/window DESTINATION ${copy}/gui)
  file(COPY ${SOURCE_DIR}/src/protocol/version.hpp DESTINATION ${copy}/src/protocol)
  file(COPY ${SOURCE_DIR}/src/vpn/stop_texts.inc DESTINATION ${copy}/src/vpn)
endfunction()
# Replaces <old> by <new> in the copy's file <path> (a file of LF line ends).
function(edit path old new)
  file(READ ${copy}/${path} text)
  string(FIND "${text}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "FAIL the test's edit: no '${old}' in ${path}")
  endif()
  string(REPLACE "${old}" "${new}" text "${text}")
  file(WRITE ${copy}/${path} "${text}")
endfunction()

fresh_copy()
file(READ ${copy}/src/protocol/version.hpp header)
string(REGEX MATCH "Version = \"[0-9.]+\"" current "${header}")
edit(src/protocol/version.hpp "${current}" "Version = \"12.34.56\"")
edit(src/vpn/stop_texts.inc "T31_ACCOUNT_STATE(NoPlan, \"尚未购买套餐，请充值余额后购买套餐\", \"\")"
     "T31_ACCOUNT_STATE(NoPlan, \"尚未购买套餐，请充值余额后购买套餐\", \"尚未购买套餐\")")
compose(${copy} ${SCRATCH}/changed.ps1 rc errors)
if(NOT rc EQUAL 0)
  fail("a changed version and stop table do not compose:\n${errors}")
else()
  read_script(${SCRATCH}/changed.ps1 changed)
  string(REGEX MATCH "\\$script:T31ClientVersion = '[^'\n]*'" version_line "${script}")
  string(REGEX MATCH "\\$script:T31StopFragments = @\\([^\n]*\\)" fragments_line "${script}")
  string(REPLACE "${version_line}" "$script:T31ClientVersion = '12.34.56'" expected "${script}")
  string(REPLACE "', '账号设置已更新')" "', '尚未购买套餐', '账号设置已更新')" expected "${expected}")
  if(NOT changed STREQUAL expected)
    fail("with version 12.34.56 and the fragment of NoPlan the script is not the same but for those:\n  ${version_line}\n  ${fragments_line}")
  endif()
endif()

# --- 3. Broken sources are refused ------------------------------------------------------------------
# Each case breaks a fresh copy; the refusal must name the reason (a regular expression).
function(refused what expected)
  compose(${copy} ${SCRATCH}/refused.ps1 rc errors)
  string(REPLACE "\n" " " flat "${errors}")
  string(REGEX REPLACE " +" " " flat "${flat}")
  if(rc EQUAL 0)
    fail("${what}: composed anyway")
  elseif(NOT flat MATCHES "${expected}")
    fail("${what}: refused, but not for '${expected}':\n${errors}")
  endif()
  file(REMOVE ${SCRATCH}/refused.ps1)
endfunction()
string(ASCII 239 187 191 bom)

fresh_copy()
file(WRITE ${copy}/gui/window/extra.ps1 "# not listed\r\n")
refused("a part that is not listed" "extra.ps1 is not listed")

fresh_copy()
edit(gui/window/parts.txt "common.ps1\n" "common.ps1\ncommon.ps1\n")
refused("a part listed twice" "common.ps1 is listed twice")

fresh_copy()
edit(gui/window/parts.txt "common.ps1\n" "common.ps1\nmissing.ps1\n")
refused("a listed part that does not exist" "missing.ps1 is listed, but")

fresh_copy()
read_script(${copy}/gui/window/common.ps1 part)
file(WRITE ${copy}/gui/window/common.ps1 "${bom}${part}")
refused("a part with a byte-order mark" "common.ps1 begins with a byte-order mark")

fresh_copy()
file(APPEND ${copy}/gui/window/common.ps1 "# a line ended by LF alone\n")
refused("a line ended by LF alone" "common.ps1: every line must end with CR LF")

fresh_copy()
file(APPEND ${copy}/gui/window/common.ps1 "# no line end")
refused("a last line without its end" "common.ps1: every line must end with CR LF")

fresh_copy()
file(APPEND ${copy}/gui/window/common.ps1 "$v = '@T31_VERSION@'\r\n")
refused("a placeholder outside a template" "common.ps1: a placeholder the build does not fill in here")

fresh_copy()
file(APPEND ${copy}/gui/window/constants.ps1.in "$v = '@T31_VERSION@'\r\n")
refused("a placeholder twice" "@T31_VERSION@ 2 times")

fresh_copy()
edit(src/vpn/stop_texts.inc "\"账号已停用\")" "\"账号已过期\")")
refused("a fragment that is not part of its text" "the fragment 账号已过期 is not part of the row's text")

fresh_copy()
file(APPEND ${copy}/src/vpn/stop_texts.inc "T31_SERVICE_WORDING(\"账号已停用，请联系管理员\", \"账号已停用\")\n")
refused("a fragment twice" "the fragment 账号已停用 is another row's already")

fresh_copy()
edit(src/vpn/stop_texts.inc "\"账号已停用，请联系客服\"" "\"账号已停用，请联系'客服\"")
refused("a text with a single quote" "the text holds '")

fresh_copy()
edit(src/vpn/stop_texts.inc "\"账号已停用，请联系客服\"" "\"账号已停用，请联系’客服\"")
refused("a text with a typographic single quote" "the text holds ’")

fresh_copy()
edit(src/vpn/stop_texts.inc "T31_ACCOUNT_STATE(Disabled, " "T31_ACCOUNT_STATE(")
refused("an account state's row without its state" "an account state's row names no state")

fresh_copy()
edit(src/vpn/stop_texts.inc "T31_SESSION_EXPIRY(\"" "T31_SESSION_EXPIRY(Expired, \"")
refused("a state in another row" "only an account state's row names a state")

fresh_copy()
edit(src/vpn/stop_texts.inc "\"账号已停用\")" "\"账号已停用\"")
refused("a row the build cannot read" "not a row the build can read")

fresh_copy()
edit(src/vpn/stop_texts.inc "T31_SESSION_EXPIRY(" "T31_SERVICE_WORDING(")
refused("no session expiry row" "0 rows T31_SESSION_EXPIRY")

fresh_copy()
file(APPEND ${copy}/src/vpn/stop_texts.inc "// a comment with a semicolon ;\n")
refused("a semicolon in the table" "holds ;")

fresh_copy()
file(APPEND ${copy}/src/vpn/stop_texts.inc "// a comment with a bracket [\n")
refused("a square bracket in the table" "holds \\[")

get_property(failures GLOBAL PROPERTY t31_failures)
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} checks of the window script's composition failed")
endif()
message("all checks of the window script's composition passed")
