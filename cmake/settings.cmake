# Every value the firmware leaves to its builder, one cache variable each. The values land in a
# generated header (never on a compiler command line), so secrets are not shown by the build.
# Compiled-in defaults name documentation hosts and addresses (example.net, 203.0.113.0/24): a
# run that forgets the scenario's network map cannot reach a real server.
set(REPORT_SERVER_IP "203.0.113.10" CACHE STRING "Report server address, dotted IPv4")
set(REPORT_SERVER_PORT "4411" CACHE STRING "Report server UDP port")
set(AIRTEL_APN "gprs.example.net" CACHE STRING "APN of the first operator row")
set(SMS_AUTHORIZED_NUMBERS "+919876543210" CACHE STRING
    "Comma-separated numbers whose SMS may change the device state or ask for the position")
# The device's default server host serves the MQTT broker, the version file and the certificates;
# each use has its own variable, all defaulting to that one host.
set(BROKER_HOST "server.example.net" CACHE STRING "MQTT broker host (TLS port 8883)")
set(CERT_SERVER_HOST "server.example.net" CACHE STRING "Host serving the device certificates (HTTPS port 443)")
# The first run fetches the device's certificates and private key over HTTPS, checking the server
# against this CA certificate (PEM, line ends as \n or real ones). Empty: a development CA made for
# this build tree (provisioning-pki/, with a certificate for CERT_SERVER_HOST that tests and
# `make run` serve with); a production build names its own. CERT_SERVER_PLAIN_HTTP fetches them over
# plain HTTP on port 80 instead, with the key in the clear on the network: for a lab only.
set(CERT_SERVER_CA "" CACHE STRING "PEM CA certificate the certificate server is checked against")
option(CERT_SERVER_PLAIN_HTTP "Fetch the device certificates over plain HTTP (lab only)" OFF)
set(PROVISIONING_PKI_DIR ${CMAKE_BINARY_DIR}/provisioning-pki)
if(CERT_SERVER_CA STREQUAL "")
  if(NOT EXISTS ${PROVISIONING_PKI_DIR}/server.crt)
    find_program(OPENSSL_COMMAND openssl REQUIRED)
    file(MAKE_DIRECTORY ${PROVISIONING_PKI_DIR})
    file(WRITE ${PROVISIONING_PKI_DIR}/server.ext "subjectAltName=DNS:${CERT_SERVER_HOST}\n")
    foreach(step
        "req;-x509;-newkey;rsa:2048;-nodes;-keyout;ca.key;-out;ca.crt;-days;3650;-subj;/CN=Tracker development provisioning CA"
        "genrsa;-out;server.key;2048"
        "req;-new;-key;server.key;-out;server.csr;-subj;/CN=${CERT_SERVER_HOST}"
        "x509;-req;-in;server.csr;-CA;ca.crt;-CAkey;ca.key;-CAcreateserial;-out;server.crt.new;-days;3650;-extfile;server.ext")
      execute_process(COMMAND ${OPENSSL_COMMAND} ${step} WORKING_DIRECTORY ${PROVISIONING_PKI_DIR}
                      RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
      if(NOT made EQUAL 0)
        message(FATAL_ERROR "cannot make the development provisioning CA in ${PROVISIONING_PKI_DIR}")
      endif()
    endforeach()
    file(RENAME ${PROVISIONING_PKI_DIR}/server.crt.new ${PROVISIONING_PKI_DIR}/server.crt)
  endif()
  file(READ ${PROVISIONING_PKI_DIR}/ca.crt provisioning_ca)
else()
  set(provisioning_ca "${CERT_SERVER_CA}")
endif()
string(REPLACE "\n" "\\n" CERT_SERVER_CA_C "${provisioning_ca}")
string(REPLACE "\r" "" CERT_SERVER_CA_C "${CERT_SERVER_CA_C}")
if(NOT CERT_SERVER_CA_C MATCHES "-----END CERTIFICATE-----")
  message(FATAL_ERROR "CERT_SERVER_CA is not a PEM certificate")
endif()
if(CERT_SERVER_PLAIN_HTTP)
  set(CERT_SERVER_PLAIN_HTTP_C 1)
else()
  set(CERT_SERVER_PLAIN_HTTP_C 0)
endif()
set(IOT_HUB_HOSTNAME "hub.example.net" CACHE STRING "IoT hub host name, the first part of the MQTT user name")
set(UPDATE_SERVER_HOST "server.example.net" CACHE STRING
    "Update server host: the version file over HTTP (port 80) and the image over FTP")
set(OTA_FTP_USER "ota-fetch" CACHE STRING "FTP user name of the firmware download")
set(OTA_FTP_PASSWORD "change-me" CACHE STRING "FTP password of the firmware download (never logged)")
# The flash an update may take for its image: a bigger image is refused before it is downloaded,
# and a transfer that grows past it is stopped. The host images are 0.75 MB (Release) to 19 MB
# (with debug information); a sanitized debug image is 36 MB, so its tree allows twice as much,
# or every update test there would test the refusal of its own image.
if(TRACKER_SANITIZE)
  set(ota_image_max_default "67108864")
else()
  set(ota_image_max_default "33554432")
endif()
set(OTA_IMAGE_MAX_BYTES "${ota_image_max_default}" CACHE STRING
    "Largest firmware image an update may download, in bytes")
# PEM text of the ECDSA P-256 public key that downloaded images must be signed for, its line ends
# written as \n (real line ends, as from -DOTA_SIGNING_PUBLIC_KEY="$(cat pub.pem)", are turned into
# \n here: a cache entry holds one line). Empty: a development key pair made once for this build
# tree (ota-signing/private.pem, readable by its owner only, and public.pem), outside the sources,
# which `make update` signs with; a production build names its own. An older tree's cache may hold
# the placeholder whose private half was never kept; it is taken as empty.
set(OTA_SIGNING_PLACEHOLDER_KEY "-----BEGIN PUBLIC KEY-----\\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEbRVQt1o8G7Yw1pHAyPtZb0mtELxY\\nYhJlKEAg+tAW8GJ9/qAqIrB5gjP/Dw3EvRmITzE7R+1zUkBUppJ7iK8sKw==\\n-----END PUBLIC KEY-----\\n")
set(OTA_SIGNING_PUBLIC_KEY "" CACHE STRING
    "PEM public key (ECDSA P-256) that verifies downloaded firmware images (empty: the tree's development key)")
set(OTA_SIGNING_DEV_DIR ${CMAKE_BINARY_DIR}/ota-signing)
# A cut key (an older cache kept only its first line) could verify nothing; it is not kept.
if(NOT OTA_SIGNING_PUBLIC_KEY STREQUAL "" AND NOT OTA_SIGNING_PUBLIC_KEY MATCHES "-----END PUBLIC KEY-----")
  message(WARNING "OTA_SIGNING_PUBLIC_KEY is not a whole PEM public key; the tree's development key is used")
  set(OTA_SIGNING_PUBLIC_KEY "" CACHE STRING
      "PEM public key (ECDSA P-256) that verifies downloaded firmware images (empty: the tree's development key)" FORCE)
endif()
if(OTA_SIGNING_PUBLIC_KEY STREQUAL "" OR OTA_SIGNING_PUBLIC_KEY STREQUAL OTA_SIGNING_PLACEHOLDER_KEY)
  if(NOT EXISTS ${OTA_SIGNING_DEV_DIR}/public.pem)
    find_program(OPENSSL_COMMAND openssl REQUIRED)
    file(MAKE_DIRECTORY ${OTA_SIGNING_DEV_DIR})
    execute_process(
      COMMAND ${OPENSSL_COMMAND} ecparam -name prime256v1 -genkey -noout -out private.pem.new
      COMMAND_ECHO NONE WORKING_DIRECTORY ${OTA_SIGNING_DEV_DIR} RESULT_VARIABLE made_key
      OUTPUT_QUIET ERROR_QUIET)
    if(made_key EQUAL 0)
      file(CHMOD ${OTA_SIGNING_DEV_DIR}/private.pem.new PERMISSIONS OWNER_READ OWNER_WRITE)
      execute_process(
        COMMAND ${OPENSSL_COMMAND} pkey -in private.pem.new -pubout -out public.pem.new
        WORKING_DIRECTORY ${OTA_SIGNING_DEV_DIR} RESULT_VARIABLE made_key OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(NOT made_key EQUAL 0)
      message(FATAL_ERROR "cannot make the development signing key in ${OTA_SIGNING_DEV_DIR}")
    endif()
    # The public half last: a tree that has it has both.
    file(RENAME ${OTA_SIGNING_DEV_DIR}/private.pem.new ${OTA_SIGNING_DEV_DIR}/private.pem)
    file(RENAME ${OTA_SIGNING_DEV_DIR}/public.pem.new ${OTA_SIGNING_DEV_DIR}/public.pem)
  endif()
  file(READ ${OTA_SIGNING_DEV_DIR}/public.pem ota_signing_key)
else()
  set(ota_signing_key "${OTA_SIGNING_PUBLIC_KEY}")
endif()
string(REPLACE "\r" "" ota_signing_key "${ota_signing_key}")
string(REPLACE "\n" "\\n" ota_signing_key "${ota_signing_key}")
if(NOT ota_signing_key MATCHES "-----END PUBLIC KEY-----")
  message(FATAL_ERROR "OTA_SIGNING_PUBLIC_KEY is not a whole PEM public key")
endif()
# Store and forward of positions: records kept while reports cannot be sent (0 turns it off) and
# how many of them one pass sends once reports go through again.
set(BACKLOG_RECORDS "1024" CACHE STRING "Positions kept in the backlog while reports fail (0: off)")
set(BACKLOG_PER_PASS "5" CACHE STRING "Backlog records sent after a pass whose own report was sent")
# Delivery: a report counts only once the report server answered it (0: once it was sent, for a
# server that never answers).
set(REPORT_ACK "1" CACHE STRING "A report is delivered only when the report server answered it (0: when sent)")
# The MQTT session: seconds without anything from the broker after which it is asked for a
# PINGRESP, and the largest packet the session takes (a longer one ends the session).
set(MQTT_PING_INTERVAL "540" CACHE STRING "Seconds of broker silence after which the session sends PINGREQ")
set(MQTT_MAX_PACKET_BYTES "16384" CACHE STRING "Largest MQTT packet the session takes; a longer one ends it")
# Confirm-or-revert updates: the device time and the boots a new image has to prove itself in
# (either at 0: a new image replaces the old one for good, without a trial).
set(UPDATE_TRIAL_TIME "1800" CACHE STRING "Seconds of device time a new image has to confirm itself (0: no trial)")
set(UPDATE_TRIAL_BOOTS "3" CACHE STRING "Boots a new image has to confirm itself in (0: no trial)")
set(OTA_SIGNING_PUBLIC_KEY_C "${ota_signing_key}")
# The credentials may hold quotes and backslashes, which are escaped for the C string.
foreach(credential OTA_FTP_USER OTA_FTP_PASSWORD)
  string(REPLACE "\\" "\\\\" ${credential}_C "${${credential}}")
  string(REPLACE "\"" "\\\"" ${credential}_C "${${credential}_C}")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/hdr/settings_values.h.in ${CMAKE_BINARY_DIR}/generated/settings_values.h @ONLY)
