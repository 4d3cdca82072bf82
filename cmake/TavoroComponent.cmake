# tavoro_component(NAME [DEPS targets...] [PRIVATE_DEPS targets...] [TEST_DEPS targets...])
#
# One component: a static library from src/**/*.cpp with its public headers under include/, and,
# when tests/**/*_test.cpp exist, one GoogleTest program NAME-tests registered with CTest.
function(tavoro_component name)
  cmake_parse_arguments(C "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(NOT sources)
    # Headers only (or nothing yet): an interface library that carries the include path.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${C_DEPS})
  else()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS} tavoro_warnings)
  endif()
  if(TAVORO_TESTS AND NOT TAVORO_FUZZ)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(tests)
      add_executable(${name}-tests ${tests})
      target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${name}-tests PRIVATE ${name} ${C_TEST_DEPS} GTest::gtest
                            GTest::gmock GTest::gtest_main tavoro_warnings)
      add_test(NAME ${name} COMMAND ${name}-tests --gtest_brief=1)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT
                           "TAVORO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()
