# The demo's application folder: the files under demo/app0 and a param.sfo
# written at build time. Run with --app0 <build>/demo/app0.
include(${CMAKE_SOURCE_DIR}/tests/support/sfo/sfo.cmake)
set(DEMO_APP0 ${CMAKE_CURRENT_BINARY_DIR}/app0)
file(GLOB_RECURSE DEMO_APP0_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app0/*)
add_custom_command(
  OUTPUT ${DEMO_APP0}/sce_sys/param.sfo
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_CURRENT_SOURCE_DIR}/app0 ${DEMO_APP0}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DEMO_APP0}/sce_sys
  COMMAND tarvex_make_sfo ${DEMO_APP0}/sce_sys/param.sfo "CATEGORY=gd" "TITLE=Tarvex demo"
          "TITLE_ID=TVXD00001" "INSTALL_DIR_SAVEDATA=TVXD00001" "APP_VER=01.00" "ATTRIBUTE#=0"
  DEPENDS tarvex_make_sfo ${DEMO_APP0_FILES}
  COMMENT "Writing the demo application folder"
  VERBATIM)
# The movie the media-player steps play: one second of H.264 and AAC.
find_program(DEMO_FFMPEG ffmpeg REQUIRED)
add_custom_command(
  OUTPUT ${DEMO_APP0}/movie/intro.mp4
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DEMO_APP0}/movie
  COMMAND ${DEMO_FFMPEG} -v error -y -nostdin -f lavfi -i testsrc=size=320x180:rate=30 -f lavfi
          -i sine=frequency=440:sample_rate=48000 -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac
          -ac 2 ${DEMO_APP0}/movie/intro.mp4
  DEPENDS ${DEMO_APP0}/sce_sys/param.sfo
  COMMENT "Encoding the demo movie")
add_custom_target(demo_app0 ALL DEPENDS ${DEMO_APP0}/sce_sys/param.sfo ${DEMO_APP0}/movie/intro.mp4)
add_dependencies(demo demo_app0)
# demo.c includes the step files.
add_custom_command(OUTPUT ${DEMO_SO} APPEND DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fs_steps.c)
