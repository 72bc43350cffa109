# Shared helpers for the library folders.
#
#   burrowkit_library(<target> [DEPS <public deps>...] [PRIVATE_DEPS <deps>...])
#     A static library from src/*.cpp with include/ as its public header root.
#   burrowkit_tests(<target> [DEPS <deps>...])
#     One GoogleTest binary from tests/*_test.cpp with the shared test support. Each of its
#     test cases is registered with CTest on its own, so a failure names the case and one
#     case that ends its process takes no other down with it.

include(GoogleTest)

function(burrowkit_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    # A library whose sources have not arrived yet is headers only, so the tree still
    # configures while it is being written.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(burrowkit_tests target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} burrowkit_test_support GTest::gtest
                                          GTest::gtest_main)
  # Listing the cases when the tests run rather than after each link keeps the build from
  # running test binaries (which matters for the sanitizer build, and for cross builds).
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests
    TEST_PREFIX "${target}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
endfunction()
