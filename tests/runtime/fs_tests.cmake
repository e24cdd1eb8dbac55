# Guest file system, application content and save data, linked with the
# whole runtime so that their resolvers answer through the real import-name
# table.
foreach(t fs_test content_test savedata_test)
  tarvex_add_test(NAME ${t} SOURCES ${t}.cpp LIBS tarvex_runtime tarvex_test_sfo tarvex_test_support)
endforeach()
