# cmake -DDAEMON=<daemon> -DDIRECTORY=<dir> -P BusInterfaceFiles.cmake
#
# Writes <dir>/<interface>.xml for every bus interface the daemon names
# (--bus-introspect=list), each as the daemon prints it (--bus-introspect=INTERFACE), and
# nothing else: a file of an interface that is gone goes too.
execute_process(COMMAND ${DAEMON} --bus-introspect=list
                OUTPUT_VARIABLE names RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR names STREQUAL "")
  message(FATAL_ERROR "${DAEMON} --bus-introspect=list failed: ${status}")
endif()
file(REMOVE_RECURSE ${DIRECTORY})
file(MAKE_DIRECTORY ${DIRECTORY})
string(REPLACE "\n" ";" names "${names}")
foreach(name IN LISTS names)
  if(name STREQUAL "")
    continue()
  endif()
  execute_process(COMMAND ${DAEMON} --bus-introspect=${name}
                  OUTPUT_FILE ${DIRECTORY}/${name}.xml RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${DAEMON} --bus-introspect=${name} failed: ${status}")
  endif()
endforeach()
