# The shape check of publisher key settings, as a table:
#   cmake -P publisher_key_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/publisher_key.cmake)

set(key "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=")  # bytes 32..63
set(failed 0)
# value | accepted
set(cases
  "|1"
  "release-2027:${key}|1"
  "r:${key}|1"
  "${key}|0"
  ":${key}|0"
  "Release:${key}|0"
  "1release:${key}|0"
  "release key:${key}|0"
  "release_key:${key}|0"
  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:${key}|0"
  "release:|0"
  "release:ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8|0"
  "release:ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9=|0"
  "release:ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pg==|0"
  "release:ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9P-8=|0"
  "release:${key}${key}|0"
  "release:${key} |0"
)
foreach(c IN LISTS cases)
  string(FIND "${c}" "|" bar REVERSE)
  string(SUBSTRING "${c}" 0 ${bar} value)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${c}" ${from} -1 want)
  pv_check_publisher_key("${value}" reason)
  if(reason STREQUAL "")
    set(got 1)
  else()
    set(got 0)
  endif()
  if(NOT got EQUAL want)
    message(SEND_ERROR "\"${value}\": accepted=${got}, want ${want} (${reason})")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed} case(s) failed")
endif()
message(STATUS "publisher key shapes: all cases pass")
