# Audio output and gamepad input. The audio suites differ in their host
# audio (none, or SDL's disk driver), which is decided once per process.
tarvex_add_test(NAME runtime_audioout_tests SOURCES audioout_test.cpp
                LIBS tarvex_runtime tarvex_test_support ENV TARVEX_AUDIO=none)
tarvex_add_test(NAME runtime_audioout_disk_tests SOURCES audioout_disk_test.cpp
                LIBS tarvex_runtime tarvex_test_support)
tarvex_add_test(NAME runtime_pad_tests SOURCES pad_test.cpp LIBS tarvex_runtime tarvex_test_support)
