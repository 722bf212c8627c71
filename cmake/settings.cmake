# Every value the firmware leaves to its builder, one cache variable each. The values land in a
# generated header (never on a compiler command line), so secrets are not shown by the build.
# Compiled-in defaults name documentation hosts and addresses (example.net, 203.0.113.0/24): a
# run that forgets the scenario's network map cannot reach a real server.
set(REPORT_SERVER_IP "203.0.113.10" CACHE STRING "Report server address, dotted IPv4")
set(REPORT_SERVER_PORT "4411" CACHE STRING "Report server UDP port")
set(AIRTEL_APN "gprs.example.net" CACHE STRING "APN of the first operator row")
set(SMS_AUTHORIZED_NUMBERS "+919876543210" CACHE STRING
    "Comma-separated numbers whose SMS may change the device state")
configure_file(${CMAKE_SOURCE_DIR}/hdr/settings_values.h.in ${CMAKE_BINARY_DIR}/generated/settings_values.h @ONLY)
