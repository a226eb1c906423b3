# Precompiled headers. Nearly every translation unit starts with the same
# standard library and boost headers, most of them through libZyn's own
# headers, and every test with GoogleTest; parsing them again in each unit was
# a large part of a build. Each carrier target below precompiles them once per
# configuration, and the real targets reuse its precompiled header
# (zyn_use_pch).
#
# GCC takes a precompiled header only into a compile with the same
# code-generation flags (-fPIC is not -fPIE) and the same definitions of the
# macros that the headers read; otherwise it warns (-Winvalid-pch, which CMake
# adds) and parses the headers again. Hence one carrier per kind of compile,
# each linking the libraries whose usage requirements its users see:
#   ZynPchLibrary  code of the shared and object libraries (-fPIC)
#   ZynPchProgram  programs: the host, helper programs, benchmarks (-fPIE)
#   ZynPchTest     GoogleTest programs (-fPIE), with GoogleTest
# Headers are named <...>, never by absolute path, so that the generated
# cmake_pch.hxx, and with it the compiler cache's keys, are the same in a clone
# in another folder.
#
# GCC 12 inlines in another order with a precompiled header; in the optimised
# builds a few units then get a -Wmaybe-uninitialized on boost::function's
# copy of its (empty) functor buffer, a false alarm that the same units
# without the header do not get.

# The headers that most translation units include, directly or through
# libZyn's headers: each of these was in more than half of the units (counted
# with g++ -H), GoogleTest and the test ones in nearly every test. Headers that
# only some units use (boost.asio, OpenSSL, GoogleMock) stay out: a unit that
# takes a precompiled header also compiles the code that its static objects
# bring, and GCC reads all of the header whatever the unit needs of it.
set(ZYN_PCH_HEADERS
  # The standard library.
  <algorithm> <array> <atomic> <cerrno> <cmath> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <ctime> <exception> <functional> <iterator> <limits> <list> <locale> <map>
  <memory> <mutex> <ostream> <set> <sstream> <stdexcept> <string> <string_view>
  <system_error> <tuple> <type_traits> <unordered_map> <utility> <vector>
  # The system's.
  <sys/stat.h> <sys/types.h> <unistd.h>
  # Boost, most of it through libZyn's headers.
  <boost/container/flat_map.hpp> <boost/container/flat_set.hpp>
  <boost/container/small_vector.hpp> <boost/date_time/posix_time/posix_time_duration.hpp>
  <boost/enable_shared_from_this.hpp> <boost/function.hpp> <boost/lexical_cast.hpp>
  <boost/make_shared.hpp> <boost/numeric/conversion/cast.hpp> <boost/shared_ptr.hpp>
  <boost/system/system_error.hpp> <boost/weak_ptr.hpp>
  # libZyn's most included headers.
  <Zyn/Exception/YError.h> <Zyn/String/YStream.h> <Zyn/String/YString.h>
  <Zyn/Signal/YSignal.h> <Zyn/Thread/IRunnable.h> <Zyn/Thread/YMutex.h>
  <Zyn/Time/YDuration.h> <Zyn/ZynFoundation/boostapi.h>)

set(ZYN_PCH_TEST_HEADERS
  <condition_variable> <iostream> <thread> <fcntl.h> <gtest/gtest.h>
  # Included by zyn_test_path otherwise: through -include it would come before
  # the precompiled header, which GCC then cannot use.
  <ZynTest/BuildPaths.h>)

set(carrier_source "${PROJECT_SOURCE_DIR}/cmake/ZynPch.cpp")

add_library(ZynPchLibrary OBJECT "${carrier_source}")
target_precompile_headers(ZynPchLibrary PRIVATE ${ZYN_PCH_HEADERS})
target_include_directories(ZynPchLibrary PRIVATE "${PROJECT_SOURCE_DIR}/libzyn")
target_link_libraries(ZynPchLibrary PRIVATE Boost::headers Threads::Threads)

# The programs' carriers are programs themselves, so that they are compiled as
# programs are (-fPIE); nothing runs them. They export nothing: the macro
# <target>_EXPORTS that programs exporting their symbols get is defined in the
# carrier's compile alone, and a precompiled header made with a macro defined
# serves no compile without it.
add_executable(ZynPchProgram EXCLUDE_FROM_ALL "${carrier_source}")
target_precompile_headers(ZynPchProgram PRIVATE ${ZYN_PCH_HEADERS})
target_include_directories(ZynPchProgram PRIVATE "${PROJECT_SOURCE_DIR}/libzyn")
target_link_libraries(ZynPchProgram PRIVATE Boost::headers Threads::Threads)
set_target_properties(ZynPchProgram PROPERTIES ENABLE_EXPORTS OFF)

if(ZYN_BUILD_TESTS)
  add_executable(ZynPchTest EXCLUDE_FROM_ALL "${carrier_source}")
  target_precompile_headers(ZynPchTest PRIVATE ${ZYN_PCH_HEADERS} ${ZYN_PCH_TEST_HEADERS})
  target_include_directories(ZynPchTest PRIVATE "${PROJECT_SOURCE_DIR}/libzyn"
    "${PROJECT_SOURCE_DIR}/libzyn/testing")
  target_link_libraries(ZynPchTest PRIVATE Boost::headers GTest::gtest Threads::Threads)
  set_target_properties(ZynPchTest PROPERTIES ENABLE_EXPORTS OFF)
endif()

# zyn_use_pch(<carrier> <target>...): the targets reuse the precompiled
# header of <carrier>.
function(zyn_use_pch carrier)
  foreach(target IN LISTS ARGN)
    target_precompile_headers(${target} REUSE_FROM ${carrier})
  endforeach()
endfunction()
