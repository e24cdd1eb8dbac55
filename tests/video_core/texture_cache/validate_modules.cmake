# Runs spirv-val on each module in MODULES (a list); fails on the first that
# does not validate or is missing.
list(LENGTH MODULES count)
if(count EQUAL 0)
  message(FATAL_ERROR "no tiling modules given")
endif()
foreach(module IN LISTS MODULES)
  if(NOT EXISTS ${module})
    message(FATAL_ERROR "missing module ${module}")
  endif()
  execute_process(COMMAND ${SPIRV_VAL} --target-env vulkan1.3 --scalar-block-layout ${module}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${module} does not validate:\n${out}")
  endif()
  message(STATUS "valid: ${module}")
endforeach()
message(STATUS "${count} tiling modules valid")
