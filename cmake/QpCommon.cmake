# Shared compile settings and helpers for all targets.
set(QP_WARNINGS -Wall -Wextra)
# CI builds with warnings as errors (tools/build.sh), so none can land; a
# build with another compiler stays free to warn.
option(QP_WERROR "Treat warnings in the project's own code as errors" OFF)
if(QP_WERROR)
  list(APPEND QP_WARNINGS -Werror)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# qp_target_defaults(<target>): warnings on and the project root on the
# include path, so headers are included as "platform/ini.h" and so on.
function(qp_target_defaults tgt)
  target_compile_options(${tgt} PRIVATE ${QP_WARNINGS})
  target_include_directories(${tgt} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# Builds for the sanitizers run the tests several times slower
# (tools/run-sanitizers.sh sets the factor): every test's time-out is
# multiplied by it. A time-out only bounds a test that hangs.
set(QP_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor applied to every test's time-out")

# qp_test_timeout(<test> <seconds>): the test's time-out, scaled as above.
function(qp_test_timeout name seconds)
  math(EXPR scaled "${seconds} * ${QP_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${scaled})
endfunction()

# qp_add_test(<name> SOURCES ... LIBS ... [LOCK <resource>] [LABELS ...])
# One GoogleTest executable registered with CTest. Tests that bind fixed
# ports pass LOCK so CTest runs them one at a time.
find_package(GTest QUIET)
function(qp_add_test name)
  cmake_parse_arguments(T "" "LOCK;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  qp_target_defaults(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} qp_test_temp GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QP_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QP_BIN_DIR="${QP_BIN_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set(envs "QT_QPA_PLATFORM=offscreen" ${T_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${envs}")
  if(T_TIMEOUT)
    qp_test_timeout(${name} ${T_TIMEOUT})
  else()
    qp_test_timeout(${name} 300)
  endif()
  if(T_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${T_LOCK})
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
