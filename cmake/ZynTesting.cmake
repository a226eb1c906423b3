include(GoogleTest)

# zyn_add_test_dir(<dir> <prefix> <libs...>)
# Every *.cpp under <dir> becomes one GoogleTest program named <prefix>_<file>,
# linked with the given libraries and registered with CTest test by test.
function(zyn_add_test_dir dir prefix)
  if(NOT ZYN_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(name "${src}" NAME_WE)
    set(target "${prefix}_${name}")
    add_executable(${target} "${src}")
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock Threads::Threads)
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/libzyn/testing")
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_PREFIX "${target}."
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES TIMEOUT 300 LABELS "${prefix}")
  endforeach()
endfunction()
