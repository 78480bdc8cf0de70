# Writes the module-definition file of qm4170.dll from the public header: every
# function it declares, under its __stdcall name, name@n, where n is the bytes
# of its arguments (8 for a double, 4 for an int, a pointer or a callback). The DLL is
# linked with --kill-at, so it exports the plain names; dlltool --kill-at
# makes from the same file the import library that resolves a caller's name@n
# to the plain export. Run at build time:
#   cmake -DHEADER=<qm4170.h> -DOUTPUT=<qm4170.def> -P write_def.cmake
file(READ ${HEADER} header)
string(REGEX MATCHALL "QM4170_CALL qm4170_[a-z0-9_]+\\([^)]*\\)" declarations "${header}")
if(NOT declarations)
  message(FATAL_ERROR "${HEADER} declares no functions")
endif()
set(def "LIBRARY qm4170.dll\nEXPORTS\n")
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE "QM4170_CALL (qm4170_[a-z0-9_]+)\\(([^)]*)\\)" "\\1" name "${declaration}")
  string(REGEX REPLACE "QM4170_CALL (qm4170_[a-z0-9_]+)\\(([^)]*)\\)" "\\2" parameters "${declaration}")
  string(REGEX REPLACE "[ \t\r\n]+" " " parameters "${parameters}")
  string(REPLACE "," ";" parameters "${parameters}")
  set(bytes 0)
  foreach(parameter IN LISTS parameters)
    string(STRIP "${parameter}" parameter)
    if(parameter STREQUAL "" OR parameter STREQUAL "void")
      continue()
    elseif(parameter MATCHES "[*[]" OR parameter MATCHES "^qm4170_[a-z_]+_callback ")
      math(EXPR bytes "${bytes} + 4")
    elseif(parameter MATCHES "^double ")
      math(EXPR bytes "${bytes} + 8")
    elseif(parameter MATCHES "^(const )?(unsigned )?(int|long|float) ")
      math(EXPR bytes "${bytes} + 4")
    else()
      message(FATAL_ERROR "${name}: no stack size known for the parameter '${parameter}'")
    endif()
  endforeach()
  string(APPEND def "  ${name}@${bytes}\n")
endforeach()
file(WRITE ${OUTPUT} "${def}")
