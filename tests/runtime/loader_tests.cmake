# The loader's tests: in-process suites, the real binary end to end, and the
# Vulkan smoke mode. They need the boot-file writer (tools folder).
if(TARGET tarvex_bootwriter AND TARGET tarvex_runtime)
  tarvex_add_test(NAME loader_boot_tests SOURCES loader_boot_test.cpp
                  LIBS tarvex_runtime tarvex_bootwriter tarvex_test_support)
  tarvex_add_test(NAME loader_runtime_tests SOURCES loader_runtime_test.cpp
                  LIBS tarvex_runtime tarvex_bootwriter tarvex_test_support)
  tarvex_add_test(NAME loader_names_tests SOURCES loader_names_test.cpp LIBS tarvex_runtime)
  target_include_directories(loader_names_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set(_e2e_env TARVEX_PROBE=$<TARGET_FILE:tarvex-probe>)
  if(TARGET demo)
    list(APPEND _e2e_env TARVEX_DEMO=${CMAKE_BINARY_DIR}/demo/demo.bin)
  endif()
  tarvex_add_test(NAME e2e_loader WINDOWS SOURCES e2e_loader_test.cpp ${CMAKE_SOURCE_DIR}/runtime/sha256.cpp
                  LIBS tarvex_bootwriter tarvex_test_support tarvex_test_sfo LABELS e2e
                  ENV ${_e2e_env})
  # Run by hand, the binary finds the program it tests without the variable.
  target_compile_definitions(e2e_loader PRIVATE
                             TARVEX_PROBE_DEFAULT="$<TARGET_FILE:tarvex-probe>")
  add_dependencies(e2e_loader tarvex-probe)
  if(TARGET demo)
    add_dependencies(e2e_loader demo)
    target_compile_definitions(e2e_loader PRIVATE
                               TARVEX_DEMO_DEFAULT="${CMAKE_BINARY_DIR}/demo/demo.bin")
  endif()
  tarvex_add_test(NAME e2e_vulkan_smoke SOURCES e2e_vulkan_test.cpp LABELS gpu
                  ENV TARVEX_PROBE=$<TARGET_FILE:tarvex-probe>)
  target_compile_definitions(e2e_vulkan_smoke PRIVATE
                             TARVEX_PROBE_DEFAULT="$<TARGET_FILE:tarvex-probe>")
  add_dependencies(e2e_vulkan_smoke tarvex-probe)
endif()
