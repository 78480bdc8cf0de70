# Fails unless every function the public header declares is defined in the
# library's sources with the call lock as its first statement, so that no
# exported call runs beside another. A function that touches no state (a
# constant text) says so instead, in a comment as its first line with the
# reason: "// No call lock: ...".
file(READ ${HEADER} header)
string(REGEX MATCHALL "QM4170_CALL qm4170_[a-z0-9_]+\\(" declarations "${header}")
list(TRANSFORM declarations REPLACE "QM4170_CALL (qm4170_[a-z0-9_]+)\\(" "\\1")

# A definition: the exported signature, its parameter list and its opening brace.
set(returning "QM4170_API [a-z ]+[*]? ?QM4170_CALL ")
set(definition "${returning}qm4170_[a-z0-9_]+\\([^)]*\\)[ \t\r\n]*{")
set(guard "[ \t\r\n]*(const qm4170::CallLock call_lock@|// No call lock: [^\n]+)")
file(GLOB_RECURSE sources ${SOURCE_DIR}/*.cpp)
set(defined "")
set(guarded "")
foreach(source IN LISTS sources)
  file(READ ${source} text)
  # A semicolon would split a match into list elements.
  string(REPLACE ";" "@" text "${text}")
  string(REGEX MATCHALL "${definition}" found "${text}")
  list(TRANSFORM found REPLACE "^${returning}(qm4170_[a-z0-9_]+)\\(.*" "\\1")
  list(APPEND defined ${found})
  string(REGEX MATCHALL "${definition}${guard}" found "${text}")
  list(TRANSFORM found REPLACE "^${returning}(qm4170_[a-z0-9_]+)\\(.*" "\\1")
  list(APPEND guarded ${found})
endforeach()

set(unguarded ${declarations})
list(REMOVE_ITEM unguarded ${guarded})
set(undefined ${declarations})
list(REMOVE_ITEM undefined ${defined})
if(unguarded)
  message(FATAL_ERROR "without the call lock as the first statement:\n  ${unguarded}\n"
                      "(found no definition at all of: ${undefined})")
endif()
list(LENGTH declarations count)
message(STATUS "${count} exported functions take the call lock first or say why they need none")
