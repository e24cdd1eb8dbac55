# Audio decoding jobs, MP3 frames and the video decoder. The test media are
# encoded at build time with the ffmpeg tool (libmp3lame, libx264), and the
# tool's own decode of the same files is the reference the tests compare to.
find_program(FFMPEG_TOOL ffmpeg REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TEST_FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil)
set(_media ${CMAKE_CURRENT_BINARY_DIR}/media)
set(_ff ${FFMPEG_TOOL} -v error -y -nostdin)
add_custom_command(
  OUTPUT ${_media}/three.mp3 ${_media}/three.s16
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_media}
  # Three frames of a 1 kHz sine, no tag frame and no ID3 tag.
  COMMAND ${_ff} -f lavfi -i sine=frequency=1000:sample_rate=44100 -frames:a 3 -c:a libmp3lame
          -b:a 128k -write_xing 0 -id3v2_version 0 -f mp3 ${_media}/three.mp3
  COMMAND ${_ff} -i ${_media}/three.mp3 -f s16le -c:a pcm_s16le ${_media}/three.s16
  COMMENT "Encoding the MP3 test stream")
add_custom_command(
  OUTPUT ${_media}/hd.h264 ${_media}/hd.nv12 ${_media}/small.h264 ${_media}/small.nv12
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_media}
  # Access-unit delimiters let the tests split the stream into pictures.
  COMMAND ${_ff} -f lavfi -i testsrc=size=1920x1080:rate=30 -frames:v 3 -c:v libx264
          -pix_fmt yuv420p -x264-params aud=1 -f h264 ${_media}/hd.h264
  COMMAND ${_ff} -i ${_media}/hd.h264 -f rawvideo -pix_fmt nv12 ${_media}/hd.nv12
  COMMAND ${_ff} -f lavfi -i testsrc=size=200x100:rate=30 -frames:v 2 -c:v libx264
          -pix_fmt yuv420p -x264-params aud=1 -f h264 ${_media}/small.h264
  COMMAND ${_ff} -i ${_media}/small.h264 -f rawvideo -pix_fmt nv12 ${_media}/small.nv12
  COMMENT "Encoding the H.264 test streams")
add_custom_target(runtime_test_media DEPENDS ${_media}/three.mp3 ${_media}/three.s16
                  ${_media}/hd.h264 ${_media}/hd.nv12 ${_media}/small.h264 ${_media}/small.nv12)

foreach(t ajm_test videodec_test media_fuzz_test)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${t}.cpp)
    tarvex_add_test(NAME runtime_${t}s SOURCES ${t}.cpp
                    LIBS tarvex_runtime tarvex_test_support PkgConfig::TEST_FFMPEG)
    target_compile_definitions(runtime_${t}s PRIVATE TARVEX_TEST_MEDIA="${_media}")
    add_dependencies(runtime_${t}s runtime_test_media)
  endif()
endforeach()

# The fuzz tests again with the parsers they feed built under AddressSanitizer,
# so that a read past a heap input fails the run as a guard page would.
pkg_check_modules(TEST_FFMPEG_SCALE REQUIRED IMPORTED_TARGET libswscale)
tarvex_add_test(NAME runtime_media_fuzz_asan_tests
  SOURCES media_fuzz_test.cpp ${CMAKE_SOURCE_DIR}/runtime/ajm.cpp
          ${CMAKE_SOURCE_DIR}/runtime/atrac9.cpp ${CMAKE_SOURCE_DIR}/runtime/mp3.cpp
          ${CMAKE_SOURCE_DIR}/runtime/videodec.cpp
  LIBS tarvex_runtime tarvex_test_support PkgConfig::TEST_FFMPEG PkgConfig::TEST_FFMPEG_SCALE
  ENV ASAN_OPTIONS=detect_leaks=0)
target_compile_definitions(runtime_media_fuzz_asan_tests PRIVATE TARVEX_TEST_MEDIA="${_media}")
tarvex_sanitize(runtime_media_fuzz_asan_tests address)
add_dependencies(runtime_media_fuzz_asan_tests runtime_test_media)
