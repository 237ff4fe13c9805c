# Writes the relay service release data into the client: the digest table
# entry and the release metadata of the built service executable.
#   cmake -DBINARY=<service> -DVERSION=<x.y.z> -DHOST=<download host> -DOUTPUT=<file.cpp> -P service_release.cmake
file(SHA256 "${BINARY}" digest)
string(TOLOWER "${digest}" digest)
file(SIZE "${BINARY}" bytes)
set(url "https://${HOST}/assets/pelorvane-service-releases/${VERSION}/${digest}/pelorvane-service.exe")
set(json "{\"version\":\"${VERSION}\",\"url\":\"${url}\",\"bytes\":${bytes},\"sha256\":\"${digest}\"}")

# Standard Base64 with padding.
set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
string(HEX "${json}" hex)
string(LENGTH "${hex}" hexlen)
math(EXPR n "${hexlen} / 2")
set(b64 "")
set(i 0)
while(i LESS n)
  set(vals "")
  foreach(k 0 1 2)
    math(EXPR idx "${i} + ${k}")
    if(idx LESS n)
      math(EXPR off "${idx} * 2")
      string(SUBSTRING "${hex}" ${off} 2 byte)
      math(EXPR v "0x${byte}")
    else()
      set(v 0)
    endif()
    list(APPEND vals ${v})
  endforeach()
  list(GET vals 0 b0)
  list(GET vals 1 b1)
  list(GET vals 2 b2)
  math(EXPR c0 "${b0} >> 2")
  math(EXPR c1 "((${b0} & 3) << 4) | (${b1} >> 4)")
  math(EXPR c2 "((${b1} & 15) << 2) | (${b2} >> 6)")
  math(EXPR c3 "${b2} & 63")
  math(EXPR left "${n} - ${i}")
  string(SUBSTRING "${alphabet}" ${c0} 1 s0)
  string(SUBSTRING "${alphabet}" ${c1} 1 s1)
  string(SUBSTRING "${alphabet}" ${c2} 1 s2)
  string(SUBSTRING "${alphabet}" ${c3} 1 s3)
  if(left EQUAL 1)
    set(s2 "=")
    set(s3 "=")
  elseif(left EQUAL 2)
    set(s3 "=")
  endif()
  string(APPEND b64 "${s0}${s1}${s2}${s3}")
  math(EXPR i "${i} + 3")
endwhile()

set(text "// Generated at build time from the built relay service executable.
#include \"core/relayservice/service_release_data.h\"

namespace pelorvane::core::relayservice {

servicePayloadBuildData builtinServicePayloadBuildData() {
  return servicePayloadBuildData{
      \"pelorvane-service.exe:${digest}\",
      \"${b64}\",
  };
}

}  // namespace pelorvane::core::relayservice
")
# Rewritten only when it changed, so an unchanged service rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
