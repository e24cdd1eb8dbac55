# Fault handling and the diagnostic threads. Each binary installs process-wide
# signal handlers, so they stay apart from other suites. They build from the
# modules' own sources (with the rewrite module the fault path asks, and the
# GPU bridge), so that they do not depend on the rest of the runtime.
set(FAULT_RUNTIME_DIR ${CMAKE_SOURCE_DIR}/runtime)
add_library(tarvex_faults_under_test STATIC
  ${FAULT_RUNTIME_DIR}/fault.cpp
  ${FAULT_RUNTIME_DIR}/diag.cpp
  ${FAULT_RUNTIME_DIR}/setjmp.S
  ${FAULT_RUNTIME_DIR}/loader_state.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/no_module_reports.cpp
  ${FAULT_RUNTIME_DIR}/isa.cpp
  ${FAULT_RUNTIME_DIR}/isa_emulate.cpp
  ${FAULT_RUNTIME_DIR}/sha256.cpp
  ${FAULT_RUNTIME_DIR}/switches.cpp)
target_include_directories(tarvex_faults_under_test PUBLIC ${CMAKE_SOURCE_DIR})
# The bridge answers for the GPU side by default (write log, fault hand-off).
target_link_libraries(tarvex_faults_under_test PUBLIC tarvex_host tarvex_common tarvex_gpu_shim
                      Threads::Threads ${CMAKE_DL_LIBS})
tarvex_add_test(NAME fault_tests SOURCES fault_test.cpp LIBS tarvex_faults_under_test)
tarvex_add_test(NAME diag_tests SOURCES diag_test.cpp LIBS tarvex_faults_under_test)

# The real binary, when the boot-file writer is part of this build.
if(TARGET tarvex_bootwriter AND TARGET tarvex-probe)
  tarvex_add_test(NAME e2e_diag SOURCES diag_e2e_test.cpp LIBS tarvex_bootwriter tarvex_test_support LABELS e2e
                  ENV TARVEX_PROBE=$<TARGET_FILE:tarvex-probe>)
  target_include_directories(e2e_diag PRIVATE ${CMAKE_SOURCE_DIR})
  # Run by hand, the binary finds the program it tests without the variable.
  target_compile_definitions(e2e_diag PRIVATE TARVEX_PROBE_DEFAULT="$<TARGET_FILE:tarvex-probe>")
  add_dependencies(e2e_diag tarvex-probe)
endif()
