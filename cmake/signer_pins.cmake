# The launcher's signer pins: the maker's root thumbprint and signing-profile
# OID, compiled into the check of every launcher update. A pin of another form
# matches no signature, so the build would accept no update: configure refuses
# it before anything else. Run as a script (cmake -D... -P signer_pins.cmake)
# it checks the values given with -D alone.
function(zav_check_signer_pins root oid build_type)
  string(LENGTH "${root}" root_length)
  if(NOT root STREQUAL "" AND (NOT root MATCHES "^[0-9A-F]+$" OR NOT root_length EQUAL 40))
    message(FATAL_ERROR "ZAV_SIGNER_ROOT_SHA1 \"${root}\" is not 40 upper-case hex digits: give "
      "the SHA-1 thumbprint of the signing chain's root certificate without separators, as "
      "openssl x509 -in root.pem -noout -fingerprint -sha1 prints it with the colons taken out.")
  endif()
  if(NOT oid STREQUAL "" AND NOT oid MATCHES "^[0-2](\\.(0|[1-9][0-9]*))+$")
    message(FATAL_ERROR "ZAV_SIGNER_PROFILE_OID \"${oid}\" is not a dotted-decimal OID (such as "
      "1.3.6.1.4.1.311.97.1): give the OID that the signing certificate carries among its "
      "extended key usages.")
  endif()
  if(build_type STREQUAL "Release" AND (root STREQUAL "" OR oid STREQUAL ""))
    message(WARNING "This Release build has no ZAV_SIGNER_ROOT_SHA1 and ZAV_SIGNER_PROFILE_OID "
      "pair: its signer pin matches nothing, so it will accept no launcher update. Configure "
      "it with the maker's signer values before shipping it.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zav_check_signer_pins("${ZAV_SIGNER_ROOT_SHA1}" "${ZAV_SIGNER_PROFILE_OID}" "${CMAKE_BUILD_TYPE}")
endif()
