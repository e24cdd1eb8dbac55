# System services, dialogs, trophies, PlayGo and the real-time clock.
if(TARGET tarvex_runtime)
  foreach(t services_test trophy_test trophy_pack_fuzz_test dialogs_test)
    tarvex_add_test(NAME ${t} SOURCES ${t}.cpp LIBS tarvex_runtime tarvex_test_support)
  endforeach()
endif()
