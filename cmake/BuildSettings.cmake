# Build settings: product identity, version, origins, launchd labels and the
# expected signing identity. Every default is a reserved example name.
set(KESTRUNE_VERSION "2.3.4" CACHE STRING "Release number")
set(KESTRUNE_TAG "v2.3.4" CACHE STRING "Release tag")
set(KESTRUNE_CN_DOMAIN "kestrune-cn.example" CACHE STRING "DNS domain of the CN origins")
set(KESTRUNE_GLOBAL_DOMAIN "kestrune.example" CACHE STRING "DNS domain of the global origins")
set(KESTRUNE_DEV_WEB_ORIGIN "https://dev.kestrune-cn.example" CACHE STRING "web origin of the development cloud")
set(KESTRUNE_HOSTD_LAUNCHD_LABEL "com.kestrune.example.desktop.hostd" CACHE STRING "launchd label of the daemon for the default data root")
set(KESTRUNE_DEV_LAUNCHD_PREFIX "com.kestrune.example.desktop.dev." CACHE STRING "launchd label prefix of the daemon for other data roots")
set(KESTRUNE_LOGIN_ITEM_LABEL "com.kestrune.example.desktop.login" CACHE STRING "launchd label of the login item")
set(KESTRUNE_EXPECTED_TEAM_ID "EXAMPLE000" CACHE STRING "expected code-signing team identifier")
set(KESTRUNE_EXPECTED_BUNDLE_ID "com.kestrune.example.desktop" CACHE STRING "expected application bundle identifier")
set(KESTRUNE_AGENT_SIGNING_ID "${KESTRUNE_EXPECTED_BUNDLE_ID}" CACHE STRING "signing identifier of the Agent executable")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(KESTRUNE_ARCH "arm64")
else()
  set(KESTRUNE_ARCH "${CMAKE_SYSTEM_PROCESSOR}")
endif()
string(TOLOWER "${CMAKE_SYSTEM_NAME}" KESTRUNE_OS)
# Agent releases name the 64-bit x86 architecture "amd64".
set(agent_arch "${KESTRUNE_ARCH}")
if(agent_arch MATCHES "^(x86_64|AMD64|amd64)$")
  set(agent_arch "amd64")
endif()
if(KESTRUNE_OS STREQUAL "darwin")
  set(KESTRUNE_AGENT_PLATFORM "darwin-${agent_arch}")
else()
  set(KESTRUNE_AGENT_PLATFORM "linux-${agent_arch}")
endif()

# The commit is the repository's short revision when the build is configured;
# the build time is that commit's time, in UTC (SOURCE_DATE_EPOCH overrides
# it), so configuring again without a new commit changes nothing and
# rebuilds nothing. Outside a repository it is the time of configuring.
execute_process(COMMAND git rev-parse --short=9 HEAD
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  OUTPUT_VARIABLE KESTRUNE_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE commit_rc ERROR_QUIET)
if(NOT commit_rc EQUAL 0 OR NOT KESTRUNE_COMMIT MATCHES "^[0-9a-f]+$")
  set(KESTRUNE_COMMIT "000000000")
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git show -s --format=%ct HEAD
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE commit_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE epoch_rc ERROR_QUIET)
  if(epoch_rc EQUAL 0 AND commit_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${commit_epoch}")
    string(TIMESTAMP KESTRUNE_BUILD_TIME "%Y-%m-%d %H:%M:%S" UTC)
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
endif()
if(NOT KESTRUNE_BUILD_TIME)
  string(TIMESTAMP KESTRUNE_BUILD_TIME "%Y-%m-%d %H:%M:%S" UTC)
endif()

# The daemon's test hooks (a method that panics its connection thread, a
# shortened cache maintenance interval, a pause between install steps) are
# built only where a build asks for them: scripts/test and the builds the
# tests run against pass -DKESTRUNE_TEST_HOOKS=ON. Any other configuration,
# a plain one with the tests on included, gives programs without them; the
# tests that need a hook say so and skip there.
option(KESTRUNE_TEST_HOOKS "Build the daemon's test hooks (only for the build the tests run against)" OFF)
if(KESTRUNE_TEST_HOOKS)
  set(KESTRUNE_TEST_HOOKS_VALUE "true")
else()
  set(KESTRUNE_TEST_HOOKS_VALUE "false")
endif()

# The benchmarks start the daemon with and without its upgrade coordinator,
# to set the coordinator's idle cost beside the rest of the daemon's: the
# switch exists only in a build of the benchmarks (scripts/bench).
if(KESTRUNE_BUILD_BENCH)
  set(KESTRUNE_BENCH_HOOKS_VALUE "true")
else()
  set(KESTRUNE_BENCH_HOOKS_VALUE "false")
endif()

configure_file("${CMAKE_SOURCE_DIR}/host/src/foundation/build_settings.hpp.in"
  "${CMAKE_BINARY_DIR}/generated/foundation/build_settings.hpp" @ONLY)
