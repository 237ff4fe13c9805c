# Runs pv_publisher_key over a table of values in child cmake runs:
#   cmake -DSOURCE_DIR=<repo> -P publisher_key_setting_check.cmake
# With -DVALUE=<text> it is one such child.
if(DEFINED VALUE)
  include(${SOURCE_DIR}/cmake/publisher_key.cmake)
  set(PV_CHECKED_KEY "${VALUE}" CACHE STRING "" FORCE)
  pv_publisher_key(PV_CHECKED_KEY "a key")
  return()
endif()
set(good "upd-1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")
set(cases
  "|ok"
  "${good}|ok"
  "upd:abc|fail"
  "Upd:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=|fail"
  "upd:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8|fail"
  "upd:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=|fail"
  "updAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=|fail"
  "upd:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==|fail")
foreach(c IN LISTS cases)
  string(FIND "${c}" "|" bar)
  string(SUBSTRING "${c}" 0 ${bar} value)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${c}" ${after} -1 want)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DVALUE=${value} -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if((want STREQUAL "ok" AND NOT rc EQUAL 0) OR (want STREQUAL "fail" AND rc EQUAL 0))
    message(FATAL_ERROR "publisher key \"${value}\": want ${want}, configure gave ${rc}")
  endif()
endforeach()
