# cmake -DGLSLANG=... -DSCRIPT=SpirvHeader.cmake -DSOURCE=x.comp -DWORK=dir -P spirv_header_test.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(module ${WORK}/module.spv)
set(header ${WORK}/module.h)
execute_process(COMMAND ${GLSLANG} -V --quiet -o ${module} ${SOURCE} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "glslang could not compile ${SOURCE}")
endif()

# header_step(spv ok): runs the step on spv into a fresh header; ok is its
# exit status.
function(header_step spv out)
  file(REMOVE ${header})
  execute_process(COMMAND ${CMAKE_COMMAND} -DSPV=${spv} -DHEADER=${header} -DVAR=kWords
                          -P ${SCRIPT}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

header_step(${module} result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the step refused a module glslang wrote")
endif()
file(READ ${header} text)
if(NOT text MATCHES "^#pragma once\nconst uint32_t kWords\\[\\] = {\n")
  message(FATAL_ERROR "the header does not open as glslang's --vn does:\n${text}")
endif()
string(REGEX MATCHALL "0x[0-9a-f]+" words "${text}")
# od reads the words in the host's order, as the program does.
execute_process(COMMAND od -An -v -tx4 ${module} OUTPUT_VARIABLE dump)
string(REGEX MATCHALL "[0-9a-f]+" expected "${dump}")
list(TRANSFORM expected PREPEND "0x")
list(LENGTH expected count)
if(count LESS 100 OR NOT words STREQUAL expected)
  message(FATAL_ERROR "the header's words differ from the module's ${count}:\n${text}")
endif()

# Refused: a module with three bytes more, four bytes that are no SPIR-V,
# an empty file.
configure_file(${module} ${WORK}/long.spv COPYONLY)
file(APPEND ${WORK}/long.spv "abc")
file(WRITE ${WORK}/text.spv "abcd")
file(WRITE ${WORK}/empty.spv "")
foreach(name long text empty)
  header_step(${WORK}/${name}.spv result)
  if(result EQUAL 0 OR EXISTS ${header})
    message(FATAL_ERROR "the step took ${name}.spv")
  endif()
endforeach()
message(STATUS "${count} words carried; three bad files refused")
