# A packed exe signs with osslsigncode and a key made here, verifies, and
# still runs; and a stub that carries a signature is refused by the packer with the advice to sign
# after packing.
#
#   cmake -DPACK=<host morvel-pack> -DSTUB=<stub.exe> -DEXE=<packed exe> -DBLOB=<its blob>
#         -DWORK=<dir> -DWINEPREFIX=<prefix> -P signing.cmake
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    set(status "${status}" PARENT_SCOPE)
    set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
run(openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Morvel test signer"
        -keyout "${WORK}/key.pem" -out "${WORK}/cert.pem")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "openssl could not make a test key:\n${out}")
endif()

run(osslsigncode sign -certs "${WORK}/cert.pem" -key "${WORK}/key.pem" -n "Morvel test"
        -in "${EXE}" -out "${WORK}/signed.exe")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "osslsigncode could not sign the packed exe:\n${out}")
endif()
run(osslsigncode verify -CAfile "${WORK}/cert.pem" -in "${WORK}/signed.exe")
if(NOT status EQUAL 0 OR NOT out MATCHES "Signature verification: ok")
    message(FATAL_ERROR "the signed exe does not verify:\n${out}")
endif()

run(/usr/bin/env "WINEPREFIX=${WINEPREFIX}" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=" /usr/bin/wine
        "${WORK}/signed.exe" --exit 7)
if(NOT status EQUAL 7 OR NOT out MATCHES "arg1=--exit")
    message(FATAL_ERROR "the signed exe did not run the application (status ${status}):\n${out}")
endif()

run(osslsigncode sign -certs "${WORK}/cert.pem" -key "${WORK}/key.pem" -in "${STUB}" -out "${WORK}/signed-stub.exe")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "osslsigncode could not sign the stub:\n${out}")
endif()
run("${PACK}" exe --quiet --stub "${WORK}/signed-stub.exe" --blob "${BLOB}" --output "${WORK}/from-signed-stub.exe")
if(NOT status EQUAL 1 OR NOT out MATCHES "Authenticode signature.*sign the packed executable after packing")
    message(FATAL_ERROR "a signed stub was not refused as it should be (status ${status}):\n${out}")
endif()
if(EXISTS "${WORK}/from-signed-stub.exe")
    message(FATAL_ERROR "a refused pack left an output behind")
endif()
message(STATUS "signing: the signed exe verifies and runs; a signed stub is refused")
