# The Windows build, included by CMakeLists.txt when the target is Windows (the MinGW-w64
# toolchain of cmake/mingw-w64-x86_64.cmake): the program tunro.exe, its TLS module
# tunro-tls.dll over Schannel, and the unit tests, which ctest runs under Wine. The
# end-to-end tests stay native programs: the Linux build runs them against tunro.exe too
# (TUNRO_WINDOWS_BUILD in CMakeLists.txt).

add_library(tunrolib STATIC ${TUNRO_LIB_SOURCES})
target_include_directories(tunrolib PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tunrolib PUBLIC ws2_32 advapi32)
# Every exit of a program that links the library goes through the service layer's
# __wrap_exit (platform_service_win32.cpp): a service whose start-up checks end it
# reports its exit status to the service manager before it ends.
target_link_options(tunrolib INTERFACE -Wl,--wrap=exit)

# The TLS module, loaded on the first https connection only, as on Linux: Schannel (the
# system's own TLS), so that there is no TLS library to ship; BCrypt's AES decrypts the
# encrypted HLS segments. Plain C across its
# boundary; it carries its own copy of the C++ runtime that it uses inside.
add_library(tunro-tls MODULE ${TUNRO_SCHANNEL_MODULE_SOURCES})
set_target_properties(tunro-tls PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_include_directories(tunro-tls PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(tunro-tls PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(tunro-tls PRIVATE secur32 crypt32 bcrypt ws2_32)

add_executable(tunro src/main.cpp ${TUNRO_WIN32_RESOURCES})
target_link_libraries(tunro PRIVATE tunrolib)
add_dependencies(tunro tunro-tls)

# ---- tests, run under Wine (with TUNRO_TESTS, as scripts/test builds them)

if(NOT TUNRO_TESTS)
  return()
endif()

# Every Windows program of the build is run through this wrapper of cmake/wine-run, which
# sets the build's own Wine prefix (made by wine-server-ctl start); wine-server-ctl of the
# build folder keeps that prefix's server running for a test run.
set(TUNRO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine CACHE PATH "The Wine prefix the Windows programs of this build run in")
foreach(tool wine-run wine-server-ctl)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-prefixed.in ${CMAKE_BINARY_DIR}/${tool} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

enable_testing()
# GoogleTest from Debian's sources (googletest), built with this toolchain.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_target_properties(gtest gtest_main PROPERTIES COMPILE_OPTIONS "-w")
include(GoogleTest)

# The unit tests that hold for Windows as they are, and the Windows layer's own. Left out:
# the tests of the POSIX layer (platform_test, platform_net_test, platform_tls_test: fork,
# FIFOs, OpenSSL's server), those that need the test station or Icecast, which are Linux
# programs (mynet_test, icecast_test, station_test; the end-to-end tests run them against
# tunro.exe instead), those that move the time zone or the locale inside the test process
# (interval_test, mytime_test: the Windows time functions take the zone of the process's
# start; the end-to-end interval tests start tunro.exe in a zone), and those made of POSIX
# calls (cmdline_test's death tests and runs, cuesheet_test's links, debug_test,
# outfile_test, tool_test; the end-to-end tests run the cue sheets of tunro.exe), and the
# HLS test of ffmpeg's segments (ffmpeg_test: ffmpeg and openssl are Linux programs; the
# readers it checks are the same portable code, and aes_test checks BCrypt's AES here).
set(WINDOWS_UNIT_TESTS
  recording/capture_test.cpp
  recording/frames_test.cpp
  recording/notices_test.cpp
  recording/output_test.cpp
  recording/savefolder_test.cpp
  recording/splitcut_test.cpp
  recording/status_test.cpp
  recording/streamformat_test.cpp
  recording/titles_test.cpp
  recording/wholefile_test.cpp
  recording/xing_test.cpp
  settings/configlib_test.cpp
  settings/pool_test.cpp
  settings/servicecmd_test.cpp
  stream/chunked_test.cpp
  stream/icy_test.cpp
  stream/icydemux_test.cpp
  stream/ogg_test.cpp
  stream/playlist_test.cpp
  stream/hls/aes_test.cpp
  stream/hls/fmp4_test.cpp
  stream/hls/frametiming_test.cpp
  stream/hls/id3reader_test.cpp
  stream/hls/live_test.cpp
  stream/hls/m3u8_test.cpp
  stream/hls/mpegts_test.cpp
  stream/hls/packed_test.cpp
  stream/hls/segment_test.cpp
  stream/hls/variant_test.cpp
  support/filename_test.cpp
  support/id3_test.cpp
  support/namepattern_test.cpp
  support/proxy_test.cpp
  support/socks_test.cpp
  support/titlerules_test.cpp
  support/utf8_test.cpp
  layout_test.cpp
)
list(TRANSFORM WINDOWS_UNIT_TESTS PREPEND ${CMAKE_SOURCE_DIR}/tests/)
list(TRANSFORM PLATFORM_WIN32_TESTS PREPEND ${CMAKE_SOURCE_DIR}/tests/platform/win32/)
list(TRANSFORM TEST_SUPPORT_WIN32 PREPEND ${CMAKE_SOURCE_DIR}/tests/support/)

# The test station's audio, which some unit tests feed (the station itself is a Linux
# program).
add_library(stationlib STATIC tools/station_audio.cpp)
target_include_directories(stationlib PUBLIC ${CMAKE_SOURCE_DIR})

add_library(testsupport STATIC ${TEST_SUPPORT_WIN32} ${CMAKE_SOURCE_DIR}/tests/support/hls_fixtures.cpp)
target_include_directories(testsupport PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(testsupport PUBLIC tunrolib stationlib GTest::gtest)
target_compile_definitions(testsupport PUBLIC
  TUNRO_BIN="$<TARGET_FILE:tunro>" TUNRO_TLS_MODULE="$<TARGET_FILE:tunro-tls>"
  TUNRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Modules that the TLS module loader must refuse, built from one source.
foreach(fake version noentry)
  add_library(fake-tls-${fake} MODULE tests/support/fake_tls_module.cpp)
  target_include_directories(fake-tls-${fake} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  set_target_properties(fake-tls-${fake} PROPERTIES PREFIX "")
endforeach()
target_compile_definitions(fake-tls-version PRIVATE FAKE_TLS_VERSION=kTunroTlsInterfaceVersion+1)
target_compile_definitions(fake-tls-noentry PRIVATE FAKE_TLS_NO_ENTRY)

add_executable(tunro_tests ${WINDOWS_UNIT_TESTS} ${PLATFORM_WIN32_TESTS} ${TUNRO_WIN32_RESOURCES})
target_link_libraries(tunro_tests PRIVATE testsupport GTest::gtest GTest::gtest_main)
target_compile_definitions(tunro_tests PRIVATE FAKE_TLS_VERSION_MODULE="$<TARGET_FILE:fake-tls-version>"
  FAKE_TLS_NO_ENTRY_MODULE="$<TARGET_FILE:fake-tls-noentry>")
add_dependencies(tunro_tests tunro tunro-tls fake-tls-version fake-tls-noentry)

# Found when ctest starts (not at build time, which needs no Wine), through the emulator.
# A Wine server kept running for the whole run (the fixture) starts each test in a
# tenth of a second.
add_test(NAME wine_server_start COMMAND ${CMAKE_BINARY_DIR}/wine-server-ctl start)
add_test(NAME wine_server_stop COMMAND ${CMAKE_BINARY_DIR}/wine-server-ctl stop)
set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine)
gtest_discover_tests(tunro_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     TEST_FILTER -WindowsParis.*:WindowsRussian.*
                     PROPERTIES LABELS unit TIMEOUT 120 FIXTURES_REQUIRED wine)
# The tests of the local time, in a zone with changes of the clocks: Wine gives a
# Windows program the zone of TZ when it starts.
gtest_discover_tests(tunro_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER WindowsParis.*
                     PROPERTIES LABELS unit TIMEOUT 120 FIXTURES_REQUIRED wine ENVIRONMENT TZ=Europe/Paris)
# The weekday names of a language whose names pass 20 bytes in UTF-8: Wine gives a
# Windows program the language of LANG and LC_ALL when it starts (scripts/deps makes the
# locale).
gtest_discover_tests(tunro_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER WindowsRussian.*
                     PROPERTIES LABELS unit TIMEOUT 120 FIXTURES_REQUIRED wine
                     ENVIRONMENT "LANG=ru_RU.UTF-8;LC_ALL=ru_RU.UTF-8")
