# Publisher keys a release build carries: "<key id>:<base64 key>", where the
# key id is a lower-case letter followed by lower-case letters, digits and
# "-" (at most 48 characters) and the key is the padded standard base64 of a
# 32-byte Ed25519 public key. Empty: no key is built in, and whatever the
# key would verify stays refused.

# pv_check_publisher_key(<value> <out-var>): sets <out-var> to "" when the
# value is empty or has the shape above, else to the reason it has not.
function(pv_check_publisher_key value out)
  set(reason "")
  if(NOT value STREQUAL "")
    string(FIND "${value}" ":" colon)
    if(colon LESS 1)
      set(reason "expected \"<key id>:<base64 key>\"")
    else()
      string(SUBSTRING "${value}" 0 ${colon} id)
      math(EXPR from "${colon} + 1")
      string(SUBSTRING "${value}" ${from} -1 key)
      string(LENGTH "${id}" idlen)
      string(LENGTH "${key}" keylen)
      if(NOT id MATCHES "^[a-z][a-z0-9-]*$" OR idlen GREATER 48)
        set(reason "the key id \"${id}\" must be a lower-case letter, then lower-case letters, digits or \"-\", at most 48 characters")
      # 32 bytes: 43 base64 characters, the last with its two low bits clear, and one "=".
      elseif(NOT keylen EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
        set(reason "the key must be the padded standard base64 of 32 bytes (44 characters)")
      endif()
    endif()
  endif()
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()

# pv_publisher_key(<cache-var> <doc>): declares the cache variable, empty by
# default, and stops the configure step when its value has not the shape.
function(pv_publisher_key var doc)
  set(${var} "" CACHE STRING "${doc}")
  pv_check_publisher_key("${${var}}" reason)
  if(reason)
    message(FATAL_ERROR "${var}: ${reason}")
  endif()
endfunction()
