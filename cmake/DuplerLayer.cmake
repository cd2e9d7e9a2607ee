# dupler_layer(<name> [DEPS <targets>...] [EXTRA_SOURCES <files>...] [TEST_DEPS <targets>...])
#
# One static library per layer folder: every .cpp in the folder (not in tests/)
# is compiled in, headers are included as <layer>/<file>.h. Unit tests in
# <layer>/tests/*.cpp become one GoogleTest program registered with CTest.
# <layer>/fuzz/*_fuzz.cpp become fuzz targets (cmake/DuplerFuzz.cmake).
# A folder without sources yet becomes an interface library, so that the layers
# above can already link it.
function(dupler_layer name)
  cmake_parse_arguments(L "" "" "DEPS;EXTRA_SOURCES;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND srcs ${L_EXTRA_SOURCES})
  if(srcs)
    add_library(dupler_${name} STATIC ${srcs})
    target_include_directories(dupler_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(dupler_${name} PUBLIC ${L_DEPS} Threads::Threads)
  else()
    add_library(dupler_${name} INTERFACE)
    target_include_directories(dupler_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(dupler_${name} INTERFACE ${L_DEPS} Threads::Threads)
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(dupler_${name}_tests ${tests})
    target_link_libraries(dupler_${name}_tests PRIVATE dupler_${name} ${L_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    add_dependencies(dupler_${name}_tests dupler_runtime)
    gtest_discover_tests(dupler_${name}_tests
                         WORKING_DIRECTORY ${DUPLER_RUNTIME_DIR}
                         DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600)
  endif()
  dupler_fuzz_targets(${name})
endfunction()
