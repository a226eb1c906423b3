include(GoogleTest)

# zyn_add_test_programs(<dir> <prefix> <main> <libs...>)
# Every *.cpp under <dir> becomes one GoogleTest program named <prefix>_<file>,
# whose main comes from <main>, linked with the given libraries and registered
# with CTest test by test, labelled <prefix>. Programs named in
# ZYN_OPTIMISED_TESTS are labelled "optimised" instead and built by the target
# optimised_tests: tools/test runs them again in the optimised build.
function(zyn_add_test_programs dir prefix main)
  if(NOT ZYN_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(name "${src}" NAME_WE)
    set(target "${prefix}_${name}")
    add_executable(${target} "${src}")
    target_link_libraries(${target} PRIVATE ${ARGN} ${main} GTest::gmock Threads::Threads)
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/libzyn/testing")
    set(label "${prefix}")
    if(target IN_LIST ZYN_OPTIMISED_TESTS)
      # One label only: a list does not pass whole through gtest_discover_tests.
      set(label optimised)
      add_dependencies(optimised_tests ${target})
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_PREFIX "${target}."
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES TIMEOUT 300 LABELS "${label}")
  endforeach()
endfunction()

# zyn_add_test_dir(<dir> <prefix> <libs...>): test programs with GoogleTest's
# own main.
function(zyn_add_test_dir dir prefix)
  zyn_add_test_programs("${dir}" "${prefix}" GTest::gtest_main ${ARGN})
endfunction()

# zyn_add_agent_test_dir(<dir> <prefix> <libs...>): test programs of the agent
# core. They share the agent test main (libzyn/testing/ZynTest/AgentTest.h),
# which registers the system's log types before anything else runs, and link
# the system's error-code and log-type units directly (an object library is
# not passed on through other targets).
function(zyn_add_agent_test_dir dir prefix)
  zyn_add_test_programs("${dir}" "${prefix}" ZynAgentTestMain BkpTables ${ARGN})
endfunction()
