# pv_publisher_key_setting(VAR DOC): a publisher key build setting. Declares
# the cache STRING variable VAR (empty by default: no key built in) and fails
# configure unless it is empty or "<key id>:<standard base64 of 32 bytes>",
# the key id a lower-case letter followed by up to 47 lower-case letters,
# digits and "-".
function(pv_publisher_key_setting VAR DOC)
  set(${VAR} "" CACHE STRING "${DOC}")
  set(value "${${VAR}}")
  if(value STREQUAL "")
    return()
  endif()
  # 32 bytes are 43 base64 digits and one "=", the last digit carrying four
  # zero bits.
  if(NOT value MATCHES "^[a-z][a-z0-9-]*:[A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "${VAR} must be empty or \"<key id>:<standard base64 of a 32-byte key>\"")
  endif()
  string(FIND "${value}" ":" colon)
  string(SUBSTRING "${value}" 0 ${colon} id)
  math(EXPR keyStart "${colon} + 1")
  string(SUBSTRING "${value}" ${keyStart} -1 key)
  string(LENGTH "${id}" idLength)
  string(LENGTH "${key}" keyLength)
  if(idLength GREATER 48 OR NOT keyLength EQUAL 44)
    message(FATAL_ERROR "${VAR} must be empty or \"<key id>:<standard base64 of a 32-byte key>\"")
  endif()
endfunction()
