# cmake -DINCLUDE_FILE=<build>/tests/<binary>[1]_include.cmake -P list-test-binary.cmake
#
# Lists one test binary's tests into its <binary>[1]_tests.cmake, as ctest
# does when it reads the file, so that many binaries can be listed side by
# side before one ctest reads them all. Only the listing runs here: the tests
# it declares are ctest's business.
# The listing module runs a listing of its own when it sees a script run.
unset(CMAKE_SCRIPT_MODE_FILE)
function(add_test)
endfunction()
function(set_tests_properties)
endfunction()
include("${INCLUDE_FILE}")
