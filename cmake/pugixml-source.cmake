# pugixml's source, which the Windows build compiles (Debian ships only Linux
# binaries), in .deps/pugixml of the source tree. A fresh clone has none:
# configuring unpacks it with scripts/pugixml-source.sh, so the documented
# build commands work as they stand. Sets ZUNDAR_PUGIXML_SRC. Runs alone too
# (cmake -P), as the scripts' test does.
get_filename_component(_zundar_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(ZUNDAR_PUGIXML_SRC ${_zundar_root}/.deps/pugixml/src)
if(NOT EXISTS ${ZUNDAR_PUGIXML_SRC}/pugixml.cpp)
  message(STATUS "pugixml source missing: running scripts/pugixml-source.sh")
  execute_process(COMMAND bash ${_zundar_root}/scripts/pugixml-source.sh
    RESULT_VARIABLE _zundar_unpack)
  if(NOT _zundar_unpack EQUAL 0 OR NOT EXISTS ${ZUNDAR_PUGIXML_SRC}/pugixml.cpp)
    message(FATAL_ERROR "pugixml source missing, and scripts/pugixml-source.sh could not "
      "unpack it (see above); run it by hand once it can reach the package sources")
  endif()
endif()
