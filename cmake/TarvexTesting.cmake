# Every test binary runs inside tarvex-sandbox: a private mount namespace with
# fresh tmpfs over the system's fixed paths, set up before the binary starts
# (the library reads its settings before main()).
#
# A test source may ask for more of the sandbox in a comment line:
#   // sandbox: --net --tmpfs /sys/class/net --file @SRC@/fixtures/a.json:/opt/tarvex/params.json
# where @SRC@ stands for the folder of the test source and @BIN@ for the build
# folder (e.g. --preload @BIN@/tests/peers/libgpio-double.so).
include(GoogleTest)

add_executable(tarvex-sandbox ${PROJECT_SOURCE_DIR}/tests/support/sandbox_run.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/sandbox_pid_namespace.cpp)
# It starts every test case: uninstrumented, it costs each case a fraction.
set_target_properties(tarvex-sandbox PROPERTIES TARVEX_UNINSTRUMENTED ON)
if(TARVEX_SANITIZE)
    # A preloaded test double must follow the sanitizer runtime in LD_PRELOAD:
    # gcc's libasan, or clang's shared runtime (linked with -shared-libasan).
    set(asan_runtime libasan.so)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        set(asan_runtime libclang_rt.asan-x86_64.so)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${asan_runtime}
        OUTPUT_VARIABLE TARVEX_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(TARVEX_ASAN_RUNTIME ${TARVEX_ASAN_RUNTIME} REALPATH)
    target_compile_definitions(tarvex-sandbox PRIVATE TARVEX_SANITIZER_RUNTIME="${TARVEX_ASAN_RUNTIME}")
endif()
set(TARVEX_SANDBOX_ROOT ${CMAKE_BINARY_DIR}/sandbox-root)
file(MAKE_DIRECTORY ${TARVEX_SANDBOX_ROOT})

# Test code carries line tables only: enough for every backtrace and
# sanitizer report, at about half the cost of full debug information in
# these template-heavy files. In clang builds the heavy headers every test
# includes (GoogleTest, nlohmann-json, the standard library) are parsed once,
# into a precompiled header that every test target reuses.
set(TARVEX_TEST_CODE_FLAGS -g1)
# Test code is not optimised: optimising the instantiations of GoogleTest and
# nlohmann-json in every test file cost about 40 % more compile time (twice
# as much under the sanitizers), for test code whose speed nobody measures.
# The library and the programs under test keep the build's optimisation.
list(APPEND TARVEX_TEST_CODE_FLAGS -O0)
# gcc's precompiled headers gain nothing here (measured: loading the 140 MB
# header costs what parsing saves, small test files get slower), so only
# clang builds use it.
set(TARVEX_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <string> <vector> <map> <functional> <filesystem> <fstream> <sstream> <thread> <chrono> <atomic>)

# A check of a build's warnings that runs no test (CI's gcc Release build):
# the tests' own sources are compiled by the front end alone, which gives
# every warning their unoptimised code can give; nothing is linked or run.
# That check is a target of its own, tarvex-check-test-sources, outside
# `all`: the test support library, the doubles and the peers still build
# with `all`, in full.
option(TARVEX_TESTS_CHECK_ONLY "Only check that the tests' own sources compile (-fsyntax-only)" OFF)
if(TARVEX_TESTS_CHECK_ONLY)
    add_custom_target(tarvex-check-test-sources)
endif()

# tarvex_add_test(<name> SOURCES <files...> [LIBS <libs...>] [LABEL <label>] [TIMEOUT <seconds>])
function(tarvex_add_test name)
    cmake_parse_arguments(T "" "LABEL;TIMEOUT;RESOURCES" "SOURCES;LIBS" ${ARGN})
    if(TARVEX_TESTS_CHECK_ONLY)
        add_library(${name} OBJECT EXCLUDE_FROM_ALL ${T_SOURCES})
        add_dependencies(tarvex-check-test-sources ${name})
        target_link_libraries(${name} PRIVATE tarvex-test-support ${T_LIBS})
        target_compile_options(${name} PRIVATE ${TARVEX_TEST_CODE_FLAGS} -fsyntax-only)
        set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
        return()
    endif()
    if(NOT T_LABEL)
        set(T_LABEL unit)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    add_executable(${name} ${T_SOURCES})
    # A test is one source: in a unity file gcc takes the fixtures of its
    # anonymous namespace for a header's (-Wsubobject-linkage).
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${name} PRIVATE tarvex-test-support ${T_LIBS})
    target_compile_options(${name} PRIVATE ${TARVEX_TEST_CODE_FLAGS})
    if(TARGET tarvex-test-pch)
        target_precompile_headers(${name} REUSE_FROM tarvex-test-pch)
    endif()
    add_dependencies(${name} tarvex-sandbox)

    set(sandbox_args)
    foreach(src IN LISTS T_SOURCES)
        get_filename_component(src_dir ${src} DIRECTORY)
        file(STRINGS ${src} lines REGEX "^// sandbox:")
        foreach(line IN LISTS lines)
            string(REGEX REPLACE "^// sandbox:[ ]*" "" opts "${line}")
            string(REPLACE "@SRC@" "${src_dir}" opts "${opts}")
            string(REPLACE "@BIN@" "${CMAKE_BINARY_DIR}" opts "${opts}")
            separate_arguments(opts UNIX_COMMAND "${opts}")
            list(APPEND sandbox_args ${opts})
            # A preloaded double built here (lib<target>.so) is built before the test.
            foreach(opt IN LISTS opts)
                if(opt MATCHES "/lib([^/]+)\\.so$")
                    set(double ${CMAKE_MATCH_1})
                    if(TARGET ${double})
                        add_dependencies(${name} ${double})
                    endif()
                endif()
            endforeach()
        endforeach()
    endforeach()

    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
        "$<TARGET_FILE:tarvex-sandbox>;--root;${TARVEX_SANDBOX_ROOT};--keep;${PROJECT_SOURCE_DIR};--keep;${CMAKE_BINARY_DIR};${sandbox_args};--")
    # A test allowed more than the usual time starts first, so the long ones
    # overlap the many short ones instead of ending the run alone.
    set(cost 1)
    if(T_TIMEOUT GREATER 120)
        set(cost ${T_TIMEOUT})
    endif()
    # RESOURCES names what a case takes of the machine's share (a ctest
    # resource group, e.g. "board:1"): scripts/test.sh tells ctest how many
    # the machine carries at once (a resource file); without that file ctest
    # ignores it.
    set(resources)
    if(T_RESOURCES)
        set(resources RESOURCE_GROUPS ${T_RESOURCES})
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} COST ${cost} ${resources})
endfunction()

# One test binary per *_test.cpp file of a folder, named test_<folder>_<file>.
function(tarvex_add_test_folder folder)
    cmake_parse_arguments(F "" "LABEL" "LIBS" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
    foreach(src IN LISTS tests)
        get_filename_component(stem ${src} NAME_WE)
        string(REGEX REPLACE "_test$" "" stem ${stem})
        tarvex_add_test(test_${folder}_${stem} SOURCES ${src} LIBS ${F_LIBS} LABEL ${F_LABEL})
    endforeach()
endfunction()
