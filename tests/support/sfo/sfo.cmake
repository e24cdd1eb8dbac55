# The param.sfo/param.bin writers and the build-time param.sfo program.
# Included by the tests and by the demo build (which may run without tests).
include_guard(GLOBAL)
add_library(tarvex_test_sfo STATIC ${CMAKE_CURRENT_LIST_DIR}/sfo_writer.cpp)
target_include_directories(tarvex_test_sfo PUBLIC ${CMAKE_SOURCE_DIR})
add_executable(tarvex_make_sfo ${CMAKE_CURRENT_LIST_DIR}/make_sfo.cpp)
target_link_libraries(tarvex_make_sfo PRIVATE tarvex_test_sfo)
