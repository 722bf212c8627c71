# One include of the application's layering, checked with the compile line the build gives an
# application source (compile_commands.json): a source of the application including HEADER must
# fail to compile when EXPECT is "fail" (a header of the platform's inside, the virtual module, the
# clock, the boot protocol or the runner), and must compile when EXPECT is "pass" (the platform
# API), which shows that the line itself works.
#   cmake -DDB=compile_commands.json -DSOURCE=/abs/src/file.cpp -DOBJECT_DIR=app_tracker.dir
#         -DHEADER=modem.h -DHEADER_FILE=/abs/path/of/it -DEXPECT=fail -DWORK=dir -P layer_check.cmake
if(NOT EXISTS "${HEADER_FILE}")
  message(FATAL_ERROR "layers: ${HEADER_FILE} is gone: the check would pass for no reason")
endif()
file(READ "${DB}" db)
string(JSON count LENGTH "${db}")
math(EXPR last "${count} - 1")
set(command "")
foreach(i RANGE ${last})
  string(JSON file GET "${db}" ${i} file)
  string(JSON line GET "${db}" ${i} command)
  if(file STREQUAL SOURCE AND line MATCHES "/${OBJECT_DIR}/")
    string(JSON directory GET "${db}" ${i} directory)
    set(command "${line}")
    break()
  endif()
endforeach()
if(command STREQUAL "")
  message(FATAL_ERROR "layers: no compile line of ${SOURCE} in ${OBJECT_DIR} (${DB})")
endif()

# The application source's line, with the probe in the source's place and no object written.
file(MAKE_DIRECTORY "${WORK}")
string(MAKE_C_IDENTIFIER "${HEADER}" probe_name)
set(probe "${WORK}/includes_${probe_name}.cpp")
file(WRITE "${probe}" "#include \"${HEADER}\"\n")
separate_arguments(args UNIX_COMMAND "${command}")
set(probe_args "")
set(skip FALSE)
foreach(arg IN LISTS args)
  if(skip)
    set(skip FALSE)
  elseif(arg STREQUAL "-o")
    set(skip TRUE)
  elseif(arg STREQUAL SOURCE)
    list(APPEND probe_args "${probe}")
  else()
    list(APPEND probe_args "${arg}")
  endif()
endforeach()
list(APPEND probe_args -fsyntax-only)
execute_process(COMMAND ${probe_args} WORKING_DIRECTORY "${directory}" RESULT_VARIABLE rc
  OUTPUT_VARIABLE out ERROR_VARIABLE out)

if(EXPECT STREQUAL "fail" AND rc EQUAL 0)
  message(FATAL_ERROR "layers: an application source includes ${HEADER} and compiles: the "
    "application's compile line reaches a folder it must not see")
elseif(EXPECT STREQUAL "pass" AND NOT rc EQUAL 0)
  message(FATAL_ERROR "layers: an application source cannot include ${HEADER}:\n${out}")
elseif(EXPECT STREQUAL "fail" AND NOT out MATCHES "${HEADER}")
  message(FATAL_ERROR "layers: the probe of ${HEADER} failed for another reason:\n${out}")
endif()
message(STATUS "layers: ${HEADER} from an application source: ${EXPECT}s, as it must")
