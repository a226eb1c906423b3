include(GoogleTest)

# zyn_add_test_programs(<dir> <prefix> <main> <libs...> [PCH <carrier>|NONE])
# Every *.cpp under <dir> becomes one GoogleTest program named <prefix>_<file>,
# whose main comes from <main>, linked with the given libraries and registered
# with CTest test by test, labelled <prefix>. The programs reuse the
# precompiled header of ZynPchTest, or of the given carrier, or none
# (cmake/ZynPrecompiledHeaders.cmake): programs on Qt, which compiles its
# users with -fPIC, take none. Programs named in
# ZYN_OPTIMISED_TESTS are labelled "optimised" instead and built by the target
# optimised_tests: tools/test runs them again in the optimised build. Programs
# named in ZYN_LONG_TESTS get 900 s per test instead of 300.
function(zyn_add_test_programs dir prefix main)
  if(NOT ZYN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "PCH" "")
  if(NOT arg_PCH)
    set(arg_PCH ZynPchTest)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(name "${src}" NAME_WE)
    set(target "${prefix}_${name}")
    add_executable(${target} "${src}")
    target_link_libraries(${target} PRIVATE ${arg_UNPARSED_ARGUMENTS} ${main} GTest::gmock
      Threads::Threads)
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/libzyn/testing")
    if(NOT arg_PCH STREQUAL "NONE")
      zyn_use_pch(${arg_PCH} ${target})
    endif()
    set(label "${prefix}")
    if(target IN_LIST ZYN_OPTIMISED_TESTS)
      # One label only: a list does not pass whole through gtest_discover_tests.
      set(label optimised)
      add_dependencies(optimised_tests ${target})
    endif()
    # The sweeps that run the installer once for every rule in a private
    # machine take minutes of work on their own; they get longer than the
    # others before ctest gives up on them.
    set(timeout 300)
    if(target IN_LIST ZYN_LONG_TESTS)
      set(timeout 900)
    endif()
    # Each program lists its tests right after it is linked, in parallel with
    # the rest of the build, not one program after another when ctest starts.
    gtest_discover_tests(${target}
      DISCOVERY_MODE POST_BUILD
      DISCOVERY_TIMEOUT 60
      TEST_PREFIX "${target}."
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES TIMEOUT ${timeout} LABELS "${label}")
  endforeach()
endfunction()

# zyn_add_test_dir(<dir> <prefix> <libs...> [PCH <carrier>|NONE]): test
# programs with GoogleTest's own main.
function(zyn_add_test_dir dir prefix)
  zyn_add_test_programs("${dir}" "${prefix}" GTest::gtest_main ${ARGN})
endfunction()

# zyn_add_agent_test_dir(<dir> <prefix> <libs...> [PCH <carrier>|NONE]): test
# programs of the agent core. They share the agent test main (libzyn/testing/ZynTest/AgentTest.h),
# which registers the system's log types before anything else runs, and link
# the system's error-code and log-type units directly (an object library is
# not passed on through other targets).
function(zyn_add_agent_test_dir dir prefix)
  zyn_add_test_programs("${dir}" "${prefix}" ZynAgentTestMain BkpTables ${ARGN})
endfunction()

# zyn_test_path(<target> <macro> <path>): defines <macro> in the test program
# <target> as the absolute <path> (a place in the build or source tree; a
# generator expression is fine), handed to the compiler relative to the
# program's own directory and made absolute again when the program runs
# (ZynTest/BuildPaths.h). The compiled test then does not depend on the
# folder the tree was cloned into, so a clone elsewhere compiles it from the
# compiler cache. The macro is a `const char*` expression, not a literal.
function(zyn_test_path target macro path)
  set(relative "$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>")
  target_compile_definitions(${target} PRIVATE "${macro}=ZynTest::BesideProgram(\"${relative}\")")
  # The header comes with the test programs' precompiled header; included by
  # -include it would come before that header and keep GCC from using it.
  get_target_property(forced ${target} ZYN_BUILD_PATHS_INCLUDED)
  get_target_property(pch ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(NOT forced AND NOT pch STREQUAL "ZynPchTest")
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/libzyn/testing")
    target_compile_options(${target} PRIVATE -include ZynTest/BuildPaths.h)
    set_target_properties(${target} PROPERTIES ZYN_BUILD_PATHS_INCLUDED ON)
  endif()
endfunction()
