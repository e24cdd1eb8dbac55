# Shared build helpers.

# want: TRUE when folder dir is part of this configuration.
function(tarvex_want_subdir dir out)
  if(TARVEX_SUBDIRS STREQUAL "")
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  set(result FALSE)
  foreach(s IN LISTS TARVEX_SUBDIRS)
    if(dir STREQUAL s)
      set(result TRUE)
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# tarvex_add_test(NAME n SOURCES ... [LIBS ...] [LABELS ...] [ENV k=v ...]
#                 [TIMEOUT s] [WORKING_DIRECTORY d] [WINDOWS])
# One GoogleTest binary registered as one CTest test. Labels: "unit" (default),
# "gpu" (needs lavapipe), "e2e" (runs tarvex-probe). WINDOWS: the test opens
# windows on the shared display; such tests run one at a time, since windows
# take the input focus from each other.
function(tarvex_add_test)
  cmake_parse_arguments(T "WINDOWS" "NAME;TIMEOUT;WORKING_DIRECTORY" "SOURCES;LIBS;LABELS;ENV"
                        ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  if(T_WINDOWS)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK display)
  endif()
endfunction()

# tarvex_glob(var folder): the C++ sources of one folder (not recursive),
# so that several people can add files to a folder without editing its list.
function(tarvex_glob out folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.c ${folder}/*.S)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# tarvex_add_subdirs(a b ...): add the named subfolders that exist.
macro(tarvex_add_subdirs)
  foreach(_d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()
