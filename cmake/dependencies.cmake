# Third-party libraries, all from Debian packages.
#
# Linux links Debian's compiled fmt and spdlog. The Windows build uses the
# header-only forms: a folder in the build tree links exactly the library
# folders we need from /usr/include, so the mingw compiler never sees the
# host's own system headers.

if(WIN32)
  set(ZUNDAR_HO_DIR ${CMAKE_BINARY_DIR}/third_party_include)
  file(MAKE_DIRECTORY ${ZUNDAR_HO_DIR})
  foreach(lib fmt spdlog toml++ nlohmann CLI)
    if(NOT EXISTS ${ZUNDAR_HO_DIR}/${lib})
      file(CREATE_LINK /usr/include/${lib} ${ZUNDAR_HO_DIR}/${lib} SYMBOLIC)
    endif()
  endforeach()
  add_library(zundar_fmt INTERFACE)
  target_include_directories(zundar_fmt SYSTEM INTERFACE ${ZUNDAR_HO_DIR})
  target_compile_definitions(zundar_fmt INTERFACE FMT_HEADER_ONLY)
  add_library(zundar_spdlog INTERFACE)
  target_compile_definitions(zundar_spdlog INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
  target_link_libraries(zundar_spdlog INTERFACE zundar_fmt)
  add_library(zundar_header_libs INTERFACE)
  target_link_libraries(zundar_header_libs INTERFACE zundar_fmt)

  # GoogleTest compiled from Debian's sources for the target.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_library(zundar_gtest INTERFACE)
  target_link_libraries(zundar_gtest INTERFACE gmock gtest)
else()
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
  find_package(GTest REQUIRED)
  add_library(zundar_fmt INTERFACE)
  target_link_libraries(zundar_fmt INTERFACE fmt::fmt)
  add_library(zundar_spdlog INTERFACE)
  if(ZUNDAR_TSAN)
    # The thread sanitizer sees only the synchronisation of code it compiled:
    # the logger is compiled into our own objects.
    target_link_libraries(zundar_spdlog INTERFACE spdlog::spdlog_header_only)
  else()
    target_link_libraries(zundar_spdlog INTERFACE spdlog::spdlog)
  endif()
  add_library(zundar_header_libs INTERFACE)
  target_link_libraries(zundar_header_libs INTERFACE fmt::fmt)
  add_library(zundar_gtest INTERFACE)
  target_link_libraries(zundar_gtest INTERFACE GTest::gmock GTest::gtest)
endif()

# pugixml (agent meta-data). Linux links Debian's library; Windows compiles
# the source unpacked from Debian's source package into .deps/ (by
# scripts/pugixml-source.sh, which configuring runs when it is missing).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/pugixml-source.cmake)
  add_library(zundar_pugixml STATIC ${ZUNDAR_PUGIXML_SRC}/pugixml.cpp)
  target_include_directories(zundar_pugixml SYSTEM PUBLIC ${ZUNDAR_PUGIXML_SRC})
else()
  find_package(pugixml REQUIRED)
  add_library(zundar_pugixml INTERFACE)
  target_link_libraries(zundar_pugixml INTERFACE pugixml::pugixml)
endif()
