# ozt_library(<folder> [DEPS targets...])
#   One static library per folder: every .cpp under src/<folder> (not its sub-folders
#   that have a CMakeLists.txt of their own) becomes part of ozt_<folder>.
function(ozt_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT sources)
    # A folder whose code has not arrived yet still gives a target to link against.
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(ozt_${folder} STATIC ${sources})
  target_include_directories(ozt_${folder} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(ozt_${folder} PUBLIC ${ARG_DEPS})
endfunction()

# ozt_test(<folder> [SERIAL] [POSIX_TOO <gtest filter>] [DEPS targets...])
#   One GoogleTest executable per folder, ozt_<folder>_tests, from every .cpp under
#   tests/<folder>; each test case is registered with CTest when ctest runs. SERIAL: each
#   test loads the whole machine, so CTest runs it alone. POSIX_TOO: the tests the filter
#   selects are registered a second time, named with the suffix ".posix", with
#   OZT_POSIX_FALLBACKS=1, so that the POSIX ways of the Linux-only calls run as well.
function(ozt_test folder)
  cmake_parse_arguments(ARG "SERIAL" "POSIX_TOO" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()  # tests not written yet
  endif()
  add_executable(ozt_${folder}_tests ${sources})
  target_link_libraries(ozt_${folder}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(ozt_${folder}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(ozt_${folder}_tests PRIVATE
    OZT_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OZT_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
    OZT_BINARY="$<TARGET_FILE:ozt>")
  gtest_discover_tests(ozt_${folder}_tests DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "OZT_SOURCE_DIR=${CMAKE_SOURCE_DIR}" RUN_SERIAL ${ARG_SERIAL})
  if(ARG_POSIX_TOO)
    gtest_discover_tests(ozt_${folder}_tests DISCOVERY_MODE PRE_TEST
      TEST_FILTER "${ARG_POSIX_TOO}" TEST_SUFFIX ".posix"
      PROPERTIES ENVIRONMENT "OZT_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                 ENVIRONMENT_MODIFICATION "OZT_POSIX_FALLBACKS=set:1"
                 RUN_SERIAL ${ARG_SERIAL})
  endif()
endfunction()
