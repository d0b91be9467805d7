# talvick_module(<name> [SOURCES ...] [DEPS ...] [TEST_DEPS ...])
#
# One static library per module folder, named talvick_<name>. Without SOURCES the library takes
# every .cpp of the folder and of its linux/ sub-folder (not *_test.cpp). Every *_test.cpp in the
# folder becomes part of one test program for the module, which CTest runs through
# gtest_discover_tests.
include(GoogleTest)

# talvick_test_program(<target>)
#
# Test programs are compiled at -O1: their own code is assertions and set-up, the code under test
# stays in the modules' libraries at the build's level, and -O1 compiles these large files about a
# third faster.
function(talvick_test_program target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
endfunction()

# talvick_runs_programs(<target> <program>...)
#
# <target> (a test or benchmark program) starts the given programs when it runs, and needs nothing
# of theirs to compile: it is linked once they are built, while its own sources compile beside
# them. (add_dependencies would hold its sources back until the programs were linked, and the
# largest test programs' sources waited at the end of a build for the application itself.)
function(talvick_runs_programs target)
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()

function(talvick_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;TEST_DEPS;TEST_SOURCES" ${ARGN})
  set(lib talvick_${name})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp)
    list(FILTER M_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  endif()
  if(M_SOURCES)
    add_library(${lib} STATIC ${M_SOURCES})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${M_DEPS})
  else()
    # A module that is still headers only.
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${M_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests OR M_TEST_SOURCES)
    add_executable(${lib}_tests ${tests} ${M_TEST_SOURCES})
    target_link_libraries(${lib}_tests PRIVATE ${lib} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    talvick_test_program(${lib}_tests)
    target_compile_definitions(${lib}_tests PRIVATE
      TALVICK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TALVICK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # A guard against hangs only: the machine-trigger tests on the real sampler take minutes on a
    # loaded machine.
    gtest_discover_tests(${lib}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()
