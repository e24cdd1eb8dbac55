# How every compile and link is started: through ccache when there is one,
# keyed on content rather than absolute paths so that a clean clone in
# another folder still hits the cache; and with the compiler's heap in huge
# pages (cmake/compiler_hugepages.c says why).
option(TARVEX_COMPILER_HUGEPAGES "Preload a shim that asks huge pages for the compiler's heap" ON)

# The shim, built now with the C compiler; empty when it cannot be used.
function(tarvex_compiler_hugepages_env out)
  set(${out} "" PARENT_SCOPE)
  set(shim ${CMAKE_BINARY_DIR}/compiler_hugepages.so)
  # LD_PRELOAD splits its list at spaces and colons; a shim built for another
  # machine cannot go into this one's compiler.
  if(NOT TARVEX_COMPILER_HUGEPAGES OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING
     OR shim MATCHES "[ :]")
    return()
  endif()
  set(source ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/compiler_hugepages.c)
  # An edit to the shim configures again, which builds it anew.
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(
    COMMAND ${CMAKE_C_COMPILER} -O2 -shared -fPIC -o ${shim} ${source} -ldl
    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(NOT failed EQUAL 0)
    message(STATUS "Compiler huge pages: the shim did not build; compiling without it")
    return()
  endif()
  # glibc's own heap likewise.
  set(${out} LD_PRELOAD=${shim} GLIBC_TUNABLES=glibc.malloc.hugetlb=1 PARENT_SCOPE)
endfunction()

function(tarvex_set_launchers)
  tarvex_compiler_hugepages_env(hugepages)
  # The plain env program sets the variables: `cmake -E env` costs about 35 ms
  # of CPU per start, over a thousand compiles and links half a minute.
  find_program(TARVEX_ENV_PROGRAM env)
  if(TARVEX_ENV_PROGRAM)
    set(env_command ${TARVEX_ENV_PROGRAM})
  else()
    set(env_command ${CMAKE_COMMAND} -E env)
  endif()
  find_program(CCACHE_PROGRAM ccache)
  set(compile_env ${hugepages})
  set(cache)
  if(CCACHE_PROGRAM)
    list(APPEND compile_env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
         CCACHE_SLOPPINESS=time_macros,pch_defines,include_file_mtime,include_file_ctime)
    set(cache ${CCACHE_PROGRAM})
  endif()
  if(compile_env)
    foreach(lang C CXX)
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${env_command} ${compile_env} ${cache} PARENT_SCOPE)
    endforeach()
  endif()
  if(hugepages)
    foreach(lang C CXX)
      set(CMAKE_${lang}_LINKER_LAUNCHER ${env_command} ${hugepages} PARENT_SCOPE)
    endforeach()
  endif()
endfunction()
