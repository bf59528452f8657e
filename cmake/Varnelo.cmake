# Helpers shared by the folders' CMakeLists.

# varnelo_library(NAME [QT]): one static library from the folder's *.cpp files, leaving out tests
# (*_test.cpp), test fixtures (*_fixture.cpp), benchmarks (*_bench.cpp) and fuzz targets
# (*_fuzz.cpp). Headers are included as "folder/file.h" from the project root.
function(varnelo_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|fixture|bench|fuzz)\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# Tests that load the engine's capture change what the whole machine sees (eBPF programs on the
# cgroup root, processes captured by their executable's name), so two test runs on one machine
# (two build trees) must not run them at the same time. Each such test holds this lock while it
# runs; within one run RUN_SERIAL keeps them apart already.
if(IS_DIRECTORY /run/lock)
  set(varnelo_lock_dir /run/lock)
else()
  set(varnelo_lock_dir /tmp)
endif()
# The test program itself is exec'd holding the lock's descriptor, so that a timeout ends it.
set(VARNELO_MACHINE_LOCK sh -c "exec 9>>${varnelo_lock_dir}/varnelo-machine-tests.lock && flock 9 && exec \"$@\"" sh)

# varnelo_test(NAME LIBS <libs...> [SOURCES <files...>] [LABELS <labels...>] [TIMEOUT <seconds>]):
# one GoogleTest binary, by default from the folder's *_test.cpp and *_fixture.cpp files,
# registered with CTest under its own name. Labels: "root" (needs root), "netns" (makes network
# namespaces), "display" (needs Xvfb); a "root" test holds VARNELO_MACHINE_LOCK while it runs.
function(varnelo_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS;SOURCES;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
  endif()
  if(NOT T_SOURCES)
    message(FATAL_ERROR "${name}: no test sources in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if("root" IN_LIST T_LABELS)
    add_test(NAME ${name} COMMAND ${VARNELO_MACHINE_LOCK} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# varnelo_fuzz(NAME LIBS <libs...>): with VARNELO_FUZZ, one libFuzzer program from the folder's
# NAME.cpp, put in <build>/fuzz. Its seed corpus is the folder's corpus/NAME directory (hand-made
# inputs, and the input of every finding once fixed). Target fuzz_targets builds them all.
function(varnelo_fuzz name)
  if(NOT VARNELO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "${name}: no seed corpus in ${corpus}")
  endif()
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${name})
  set_property(GLOBAL APPEND PROPERTY VARNELO_FUZZ_TARGETS "${name}\t${corpus}")
endfunction()

# With VARNELO_FUZZ: <build>/fuzz/targets.txt names every fuzz program and its seed corpus, one
# "NAME<tab>CORPUS" a line, for scripts/fuzz.
function(varnelo_fuzz_list)
  if(NOT VARNELO_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY VARNELO_FUZZ_TARGETS)
  list(JOIN targets "\n" lines)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${lines}\n")
endfunction()
