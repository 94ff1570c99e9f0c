# remote_module(NAME SOURCES ... [LIBS ...])
#   One static library per module: target remote_<name>, alias remote::<name>.
#   Headers are included as "<module>/<file>.h" from src/.
function(remote_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(remote_${name} STATIC ${M_SOURCES})
  add_library(remote::${name} ALIAS remote_${name})
  target_include_directories(remote_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(remote_${name} PUBLIC ${M_LIBS})
endfunction()

# remote_test(NAME LABEL unit|peer|gui SOURCES ... [LIBS ...] [TIMEOUT s])
#   A GoogleTest executable; every test case becomes a CTest test with the label.
function(remote_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The code under test is compiled as shipped; the tests themselves need no more than -O1, which
  # compiles their many large translation units in about two thirds of the time.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O1>)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "REMOTE_BUILD_DIR=${PROJECT_BINARY_DIR};REMOTE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# remote_bench(NAME SOURCES ... [LIBS ...])
function(remote_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# remote_fuzz(NAME SOURCES ... [LIBS ...])
function(remote_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# Adds every listed subdirectory that exists, so modules can land one at a time.
function(remote_add_present_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
