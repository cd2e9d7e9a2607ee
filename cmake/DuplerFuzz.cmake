# Fuzz targets: every <layer>/fuzz/<name>_fuzz.cpp defines LLVMFuzzerTestOneInput
# for one reader of outside data. Its seed corpus is <layer>/fuzz/corpus/<name>/,
# its dictionary (optional) <layer>/fuzz/<name>.dict.
#
# Normal build: each target links the replay driver (platform/fuzz/replay.cpp)
# and replays its corpus as a CTest test, so every sanitizer pass runs it.
# DUPLER_FUZZ=ON (clang only, ./dev fuzz): everything is built for libFuzzer
# with ASan and UBSan, and the targets link libFuzzer's own driver.

option(DUPLER_FUZZ "Build the fuzz targets for libFuzzer (needs clang)" OFF)

if(DUPLER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "DUPLER_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  # Warnings stay errors in the normal build (g++); clang's own extra ones
  # must not keep the fuzzers from building.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -Wno-error)
  add_link_options(-fsanitize=address,undefined)
endif()

# Builds every fuzz target (./dev fuzz builds only these).
add_custom_target(dupler_fuzz_targets)

# dupler_fuzz_targets(<layer>): the fuzz targets of one layer folder, linked
# against that layer's library.
function(dupler_fuzz_targets layer)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src ${sources})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${stem})
    set(target fuzz_${name})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    if(DUPLER_FUZZ)
      add_executable(${target} ${src})
      target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    else()
      add_executable(${target} ${src} ${PROJECT_SOURCE_DIR}/platform/fuzz/replay.cpp)
      add_test(NAME ${target}_corpus COMMAND ${target} ${corpus}
               WORKING_DIRECTORY ${DUPLER_RUNTIME_DIR})
      set_tests_properties(${target}_corpus PROPERTIES TIMEOUT 300)
    endif()
    target_link_libraries(${target} PRIVATE dupler_${layer})
    target_compile_definitions(${target} PRIVATE DUPLER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_dependencies(dupler_fuzz_targets ${target})
  endforeach()
endfunction()
