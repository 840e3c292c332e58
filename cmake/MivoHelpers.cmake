# Project-wide helpers. Every target of our own code gets the warning set through these.

function(mivo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# mivo_add_library(name SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
function(mivo_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${MIVO_SOURCE_ROOT} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} Threads::Threads PRIVATE ${A_DEPS})
  mivo_warnings(${name})
endfunction()

# With MIVO_TEST_PCH every test source takes one precompiled header (GoogleTest, GoogleMock, JSON
# and the standard headers the tests use most): parsing them was about a third of a test's compile.
# Clang accepts the header wherever the source adds definitions of its own; GCC 12 does not (it
# reports -Warray-bounds inside the standard headers through one), so it stays a clang option.
function(mivo_test_pch target)
  if(NOT MIVO_TEST_PCH)
    return()
  endif()
  if(NOT TARGET mivo_test_pch)
    add_library(mivo_test_pch OBJECT ${MIVO_SOURCE_ROOT}/tests/support/PchAnchor.cpp)
    target_link_libraries(mivo_test_pch PUBLIC GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
    # -pthread everywhere: the sources that use GTK get it from its flags, and the header must be
    # compiled as they are.
    target_compile_options(mivo_test_pch PRIVATE ${MIVO_TEST_CXX_FLAGS} -pthread -Xclang -fno-pch-timestamp)
    mivo_warnings(mivo_test_pch)
    target_precompile_headers(mivo_test_pch PRIVATE
        <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <algorithm> <array> <atomic> <chrono>
        <cmath> <complex> <cstdint> <cstring> <filesystem> <fstream> <functional> <map> <memory>
        <mutex> <optional> <set> <sstream> <string> <thread> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM mivo_test_pch)
  target_compile_options(${target} PRIVATE -pthread -Xclang -fno-pch-timestamp)
endfunction()

# mivo_add_test(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# The call makes `name` an object library of its sources (target_compile_definitions,
# add_dependencies and set_target_properties on it keep working); at the end of the folder its
# tests join one executable per folder and label set (and timeout and BUILD_RPATH), whose GoogleTest
# cases are registered with CTest one by one. Fewer executables: every one is linked, under each
# sanitizer, and the link of a sanitized test executable costs as much as several compiles.
# Label "threaded" marks tests that the ThreadSanitizer run covers; "slow" marks long signal tests.
# Tests of one folder share an executable: their helpers stay in anonymous namespaces.
function(mivo_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} mivo_testsupport_common GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${MIVO_SOURCE_ROOT} ${MIVO_SOURCE_ROOT}/tests)
  target_compile_options(${name} PRIVATE -include support/TestPaths.h ${MIVO_TEST_CXX_FLAGS})
  mivo_warnings(${name})
  mivo_test_pch(${name})
  # A test of several sources may compile them as one (its helpers then need distinct names).
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${MIVO_TEST_UNITY})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  # What the call gave the target, so that the folder's end can tell a test whose compile settings
  # were changed afterwards (it keeps its own objects when the folder's tests compile together).
  foreach(p INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(v ${name} ${p})
    if(NOT v)
      set(v "")
    endif()
    set_property(TARGET ${name} PROPERTY MIVO_TEST_GIVEN_${p} "${v}")
  endforeach()
  set_property(TARGET ${name} PROPERTY MIVO_TEST_LABELS ${A_LABELS})
  set_property(TARGET ${name} PROPERTY MIVO_TEST_TIMEOUT ${A_TIMEOUT})
  # A test that never runs under the sanitizers is not built or registered in a sanitizer build,
  # nor the long signal tests where the build leaves them to another (the test command runs both
  # from its plain build, which compiles them in batches). With MIVO_TEST_ALONE_CHECK the sources
  # the plain build compiles only beside others are still checked alone here.
  if((MIVO_SANITIZE AND "nosan" IN_LIST A_LABELS) OR (NOT MIVO_SLOW_TESTS AND "slow" IN_LIST A_LABELS))
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    if(MIVO_TEST_FOLDER_UNITY AND MIVO_TEST_ALONE_CHECK)
      get_property(unbuilt DIRECTORY PROPERTY MIVO_TEST_UNBUILT)
      if(NOT unbuilt)
        cmake_language(DEFER CALL _mivo_link_folder_tests MIVO_TEST_UNBUILT)
      endif()
      set_property(DIRECTORY APPEND PROPERTY MIVO_TEST_UNBUILT ${name})
    endif()
    return()
  endif()
  get_property(members DIRECTORY PROPERTY MIVO_TEST_MEMBERS)
  if(NOT members)
    cmake_language(DEFER CALL _mivo_link_folder_tests)
  endif()
  set_property(DIRECTORY APPEND PROPERTY MIVO_TEST_MEMBERS ${name})
endfunction()

# Deferred to the end of a folder's CMakeLists.txt: the folder's test executables. With the
# argument MIVO_TEST_UNBUILT: the tests this build does not build, grouped as the plain build groups
# them, only to check alone the sources that build merges.
function(_mivo_link_folder_tests)
  set(list_property MIVO_TEST_MEMBERS)
  if(ARGC GREATER 0)
    set(list_property ${ARGV0})
  endif()
  get_property(members DIRECTORY PROPERTY ${list_property})
  file(RELATIVE_PATH folder ${MIVO_SOURCE_ROOT}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" folder "${folder}")
  set(keys)
  foreach(m ${members})
    get_target_property(labels ${m} MIVO_TEST_LABELS)
    get_target_property(timeout ${m} MIVO_TEST_TIMEOUT)
    get_target_property(rpath ${m} BUILD_RPATH)
    if(NOT labels)
      set(labels "")
    endif()
    if(NOT rpath)
      set(rpath "")
    endif()
    string(REPLACE ";" "_" tag "${labels}")
    set(key "${folder}")
    if(tag)
      string(APPEND key "_${tag}")
    endif()
    if(NOT timeout EQUAL 600)
      string(APPEND key "_t${timeout}")
    endif()
    if(rpath)
      string(MD5 h "${rpath}")
      string(SUBSTRING "${h}" 0 6 h)
      string(APPEND key "_r${h}")
    endif()
    string(APPEND key "_tests")
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
      set(${key}_labels "${labels}")
      set(${key}_timeout ${timeout})
      set(${key}_rpath "${rpath}")
      set(${key}_members)
    endif()
    list(APPEND ${key}_members ${m})
  endforeach()
  foreach(key ${keys})
    if(list_property STREQUAL "MIVO_TEST_UNBUILT")
      _mivo_merge_folder_tests(${key} ${key}_members CHECK_ONLY)
      continue()
    endif()
    add_executable(${key})
    set(separate ${${key}_members})
    if(MIVO_TEST_FOLDER_UNITY)
      _mivo_merge_folder_tests(${key} separate)
    endif()
    target_link_libraries(${key} PRIVATE ${separate} GTest::gtest_main)
    if(${key}_rpath)
      set_target_properties(${key} PROPERTIES BUILD_RPATH "${${key}_rpath}")
    endif()
    # One label, its parts joined by commas: a list does not survive gtest_discover_tests (its
    # properties are re-split on the way to the discovery script). ctest -L/-LE take regexes, so
    # "-L threaded" still selects "unit,threaded".
    set(labels unit ${${key}_labels})
    string(REPLACE ";" "," labels "${labels}")
    gtest_discover_tests(${key} DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS "${labels}" TIMEOUT ${${key}_timeout}
                                    ENVIRONMENT "MIVO_TESTDATA_DIR=${MIVO_TESTDATA_DIR};MIVO_SOURCE_DIR=${MIVO_SOURCE_ROOT};MIVO_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
    # The thread-sanitizer run builds only what it runs, and so does the plain build's page stage.
    if("threaded" IN_LIST ${key}_labels)
      set_property(GLOBAL APPEND PROPERTY MIVO_THREADED_TESTS ${key})
    endif()
    if("slow" IN_LIST ${key}_labels)
      set_property(GLOBAL APPEND PROPERTY MIVO_SLOW_TESTS ${key})
    endif()
    if("webview" IN_LIST ${key}_labels)
      set_property(GLOBAL APPEND PROPERTY MIVO_WEBVIEW_TESTS ${key})
    endif()
  endforeach()
endfunction()

# With MIVO_TEST_FOLDER_UNITY the sources of the tests of one executable compile together, in
# batches (the plain build: GCC at -O3 spends seconds on GoogleTest and the JSON library in every
# source, once per batch this way). A test keeps its own objects when its compile settings were
# changed after mivo_add_test (a definition, an include folder) or it has a source left out of
# merging (SKIP_UNITY_BUILD_INCLUSION, or listed in MIVO_TEST_FOLDER_ALONE in tests/: sources whose
# file-local names another test of their folder uses too). Each test still links what it names,
# and what it was made to wait for (add_dependencies) the executable waits for. LIST_VAR returns
# the tests left to link one by one.
# With CHECK_ONLY nothing is built: the tests that would be merged are only checked alone.
function(_mivo_merge_folder_tests key list_var)
  set(left)
  set(merged)
  foreach(m ${${list_var}})
    set(same TRUE)
    foreach(p INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      get_target_property(now ${m} ${p})
      if(NOT now)
        set(now "")
      endif()
      get_target_property(given ${m} MIVO_TEST_GIVEN_${p})
      if(NOT "${now}" STREQUAL "${given}")
        set(same FALSE)
      endif()
    endforeach()
    get_target_property(sources ${m} SOURCES)
    foreach(src ${sources})
      get_filename_component(path ${src} ABSOLUTE)
      file(RELATIVE_PATH path ${MIVO_SOURCE_ROOT}/tests ${path})
      get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
      if(skip OR path IN_LIST MIVO_TEST_FOLDER_ALONE)
        set(same FALSE)
      endif()
      # A folder named with its slash: every test source in it.
      get_filename_component(dir ${path} DIRECTORY)
      if("${dir}/" IN_LIST MIVO_TEST_FOLDER_ALONE)
        set(same FALSE)
      endif()
    endforeach()
    if(same)
      list(APPEND merged ${m})
    else()
      list(APPEND left ${m})
    endif()
  endforeach()
  list(LENGTH merged n)
  if(n LESS 2)
    return()
  endif()
  if(ARGC GREATER 2)
    foreach(m ${merged})
      set_target_properties(${m} PROPERTIES EXCLUDE_FROM_ALL FALSE)
      _mivo_check_alone(${m})
    endforeach()
    return()
  endif()
  set(objs ${key}_sources)
  add_library(${objs} OBJECT)
  foreach(m ${merged})
    get_target_property(sources ${m} SOURCES)
    get_target_property(deps ${m} LINK_LIBRARIES)
    get_target_property(waits ${m} MANUALLY_ADDED_DEPENDENCIES)
    target_sources(${objs} PRIVATE ${sources})
    target_link_libraries(${objs} PUBLIC ${deps})
    if(waits)
      add_dependencies(${key} ${waits})
    endif()
    # The test's own objects are no longer built: the executable takes the merged ones. With
    # MIVO_TEST_ALONE_CHECK each of its sources is still checked on its own, without code: a
    # source that compiles only after another of its batch (an include the other brings) is an
    # error there, as in a build that compiles the sources one by one.
    if(MIVO_TEST_ALONE_CHECK)
      _mivo_check_alone(${m})
    else()
      set_target_properties(${m} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()
  target_include_directories(${objs} PRIVATE ${MIVO_SOURCE_ROOT} ${MIVO_SOURCE_ROOT}/tests)
  target_compile_options(${objs} PRIVATE -include support/TestPaths.h ${MIVO_TEST_CXX_FLAGS})
  mivo_warnings(${objs})
  mivo_test_pch(${objs})
  set_target_properties(${objs} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MIVO_TEST_FOLDER_BATCH})
  target_link_libraries(${key} PRIVATE ${objs})
  set(${list_var} ${left} PARENT_SCOPE)
endfunction()

# The test's sources compile each on its own without making code (-fsyntax-only): the check
# that they compile alone where the build makes no objects of them.
function(_mivo_check_alone target)
  target_compile_options(${target} PRIVATE -fsyntax-only)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF CXX_COMPILER_LAUNCHER
                        "${MIVO_SOURCE_ROOT}/cmake/syntax_only.sh;${CMAKE_CXX_COMPILER_LAUNCHER}")
endfunction()

# Every target defined under dir and its subfolders (the product's libraries, programs, generated
# tables), for the plain build's stage, which builds the product and not the test suite.
function(mivo_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    mivo_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# mivo_add_bench(name SOURCES ... [DEPS ...]); benchmarks never run as tests. They compile at the
# build's optimisation, as the product they measure (not MIVO_TEST_CXX_FLAGS, and so without the
# tests' precompiled header, which is made with those flags).
function(mivo_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${MIVO_SOURCE_ROOT} ${MIVO_SOURCE_ROOT}/tests)
  target_compile_options(${name} PRIVATE -include support/TestPaths.h)
  mivo_warnings(${name})
endfunction()

# mivo_add_fuzzer(name SOURCES ... [DEPS ...] [RUNS n])
# The source defines LLVMFuzzerTestOneInput. With MIVO_LIBFUZZER (clang) it links libFuzzer (the
# coverage instrumentation of every source comes from the top-level option);
# otherwise a small driver replays random and mutated inputs, registered as a short CTest run
# (label "fuzz") so the sanitizer builds exercise every parser.
function(mivo_add_fuzzer name)
  cmake_parse_arguments(A "" "RUNS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_RUNS)
    set(A_RUNS 20000)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  # The source root only: a fuzz target may use the test-side writers of testkit/, never tests/.
  target_include_directories(${name} PRIVATE ${MIVO_SOURCE_ROOT})
  set_property(GLOBAL APPEND PROPERTY MIVO_FUZZ_TARGETS ${name})
  mivo_warnings(${name})
  if(MIVO_LIBFUZZER)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # The seed corpus once through (every earlier finding included) as a test: the regression run
    # of the sanitizer build. The memory limits are scripts/fuzz.sh's (a large allocation is an
    # unbounded one); an input's time limit is wider than the fuzzer's 10 s, since the first input
    # of a target also builds its tables and writers under the sanitizers, and on a loaded machine
    # that alone took 11 s (a hang still shows as one).
    set(corpus ${MIVO_SOURCE_ROOT}/tools/fuzz/corpus/${name})
    if(MIVO_BUILD_TESTS)
      add_test(NAME fuzz.${name} COMMAND ${name} -runs=0 -timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=1024 ${corpus})
      # A target without its corpus is not run, which ctest counts as a failure.
      set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz" TIMEOUT 600 REQUIRED_FILES ${corpus})
    endif()
  else()
    # The driver is compiled once for every target (at -O3 it cost a second and more in each).
    if(NOT TARGET mivo_fuzz_driver)
      add_library(mivo_fuzz_driver OBJECT ${MIVO_SOURCE_ROOT}/tools/fuzz/FuzzDriver.cpp)
      target_link_libraries(mivo_fuzz_driver PUBLIC mivo_common)
      mivo_warnings(mivo_fuzz_driver)
    endif()
    target_link_libraries(${name} PRIVATE mivo_fuzz_driver)
    if(MIVO_BUILD_TESTS)
      add_test(NAME fuzz.${name} COMMAND ${name} --runs=${A_RUNS})
      set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz" TIMEOUT 600)
    endif()
  endif()
endfunction()

# mivo_generate_tables(target NAMESPACE ns JSON file...)
# Turns standard tables kept as JSON data into const arrays in the build tree:
# generated/<subdir>/<stem>.h for each file. Nobody edits the output.
function(mivo_generate_tables target)
  cmake_parse_arguments(A "" "NAMESPACE;SUBDIR" "JSON" ${ARGN})
  # One interpreter run writes the group's tables (a run per table cost a sixth of a CPU-second
  # each, 57 of them in every build); an edited JSON file regenerates its group.
  set(outs)
  set(out_args)
  foreach(json ${A_JSON})
    get_filename_component(stem ${json} NAME_WE)
    set(out ${CMAKE_BINARY_DIR}/generated/${A_SUBDIR}/${stem}.h)
    list(APPEND outs ${out})
    list(APPEND out_args --out ${out})
  endforeach()
  # The group's first stem keeps the custom target name unique (call once per group of files).
  list(GET A_JSON 0 first)
  get_filename_component(first ${first} NAME_WE)
  add_custom_command(OUTPUT ${outs}
    COMMAND ${Python3_EXECUTABLE} ${MIVO_SOURCE_ROOT}/tools/gen_table.py
            --namespace ${A_NAMESPACE} ${out_args} ${A_JSON}
    DEPENDS ${A_JSON} ${MIVO_SOURCE_ROOT}/tools/gen_table.py
    COMMENT "Generating the tables of ${A_SUBDIR}/${first}.h's group" VERBATIM)
  add_custom_target(${target}_tables_${first} DEPENDS ${outs})
  add_dependencies(${target} ${target}_tables_${first})
  target_sources(${target} PRIVATE ${outs})
endfunction()

# mivo_embed_assets(target NAME fn JSON list ROOT folder... [DEPENDS generated-file...] [ALLOW_MISSING])
# A row is taken from the first ROOT folder that has it (generated files before the sources).
# A static library whose function mivo::<fn>() returns the files named by the asset list (rows
# of path and MIME type, in lookup order), compiled into read-only data. With ALLOW_MISSING rows
# whose file does not exist yet are left out (and named at build time).
function(mivo_embed_assets target)
  cmake_parse_arguments(A "ALLOW_MISSING" "NAME;JSON" "ROOT;DEPENDS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/assets/${A_NAME}.cpp)
  set(extra)
  if(A_ALLOW_MISSING)
    set(extra --allow-missing)
  endif()
  set(files)
  set(roots)
  foreach(r ${A_ROOT})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${r}/*)
    list(APPEND files ${found})
    list(APPEND roots --root ${r})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${MIVO_SOURCE_ROOT}/tools/gen_assets.py --json ${A_JSON} ${roots}
            --out ${out} --name ${A_NAME} ${extra}
    DEPENDS ${A_JSON} ${MIVO_SOURCE_ROOT}/tools/gen_assets.py ${files} ${A_DEPENDS}
    COMMENT "Embedding the files of ${A_JSON}" VERBATIM)
  mivo_add_library(${target} SOURCES ${out} PUBLIC_DEPS mivo_web)
endfunction()
