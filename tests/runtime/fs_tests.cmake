# Guest file system, application content and save data. Each binary links
# the module under test with the file module it builds on.
set(FS_RUNTIME_DIR ${CMAKE_SOURCE_DIR}/runtime)
set(FS_TEST_SEAMS ${FS_RUNTIME_DIR}/file.cpp ${FS_RUNTIME_DIR}/errno.cpp
    ${FS_RUNTIME_DIR}/registry.cpp ${FS_RUNTIME_DIR}/compat.cpp ${CMAKE_CURRENT_SOURCE_DIR}/fs_lookup_seam.cpp)
tarvex_add_test(NAME fs_test SOURCES fs_test.cpp ${FS_TEST_SEAMS} LIBS tarvex_host)
tarvex_add_test(NAME content_test
  SOURCES content_test.cpp ${FS_RUNTIME_DIR}/content.cpp ${FS_TEST_SEAMS}
  LIBS tarvex_test_sfo tarvex_host)
tarvex_add_test(NAME savedata_test
  SOURCES savedata_test.cpp ${FS_RUNTIME_DIR}/savedata.cpp ${FS_TEST_SEAMS}
  LIBS tarvex_test_sfo tarvex_host)
foreach(t fs_test content_test savedata_test)
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
endforeach()
