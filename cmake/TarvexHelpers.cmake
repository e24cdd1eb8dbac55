# Shared build helpers.

# want: TRUE when folder dir is part of this configuration.
function(tarvex_want_subdir dir out)
  if(TARVEX_SUBDIRS STREQUAL "")
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  set(result FALSE)
  foreach(s IN LISTS TARVEX_SUBDIRS)
    if(dir STREQUAL s)
      set(result TRUE)
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# The standard headers the tests' and benchmarks' precompiled headers hold.
set(TARVEX_PCH_STD_HEADERS <algorithm> <array> <cstdint> <cstring> <functional> <memory> <span>
    <string> <string_view> <vector>)

# Time-outs leave room for a loaded two-core machine: a test's time-out is
# four times what it takes on two pinned cores (taskset -c 0,1, a cold run),
# and never below the default, which covers every test of up to 75 s there.
# A longer test states that measured figure (rough: rounded up, taken on a
# shared machine) as its COST, from which ctest also starts the costliest
# first on a fresh clone rather than leave one to finish alone at the end.
set(TARVEX_TEST_TIMEOUT_FACTOR 4)
set(TARVEX_TEST_DEFAULT_TIMEOUT 300)

# tarvex_test_time(test... [COST s]): the rule above, for tests added with
# add_test; tarvex_add_test applies it itself.
function(tarvex_test_time)
  cmake_parse_arguments(T "" "COST" "" ${ARGN})
  set(timeout ${TARVEX_TEST_DEFAULT_TIMEOUT})
  if(T_COST)
    math(EXPR scaled "${T_COST} * ${TARVEX_TEST_TIMEOUT_FACTOR}")
    if(scaled GREATER timeout)
      set(timeout ${scaled})
    endif()
    set_tests_properties(${T_UNPARSED_ARGUMENTS} PROPERTIES COST ${T_COST})
  endif()
  set_tests_properties(${T_UNPARSED_ARGUMENTS} PROPERTIES TIMEOUT ${timeout})
endfunction()

# tarvex_add_test(NAME n SOURCES ... [LIBS ...] [LABELS ...] [ENV k=v ...]
#                 [COST s] [WORKING_DIRECTORY d] [WINDOWS] [VULKAN]
#                 [BINARY b])
# One GoogleTest binary registered as one CTest test. Labels: "unit" (default),
# "gpu" (needs lavapipe), "e2e" (runs tarvex-probe). WINDOWS: the test opens
# windows on the shared display; such tests run one at a time, since windows
# take the input focus from each other. VULKAN: the sources include the
# renderer's Vulkan headers (they then come precompiled). COST: the seconds
# a long test takes on two pinned cores, from which its time-out follows
# (tarvex_test_time).
# BINARY: the sources are compiled into the test binary b, shared with the
# other tests of this folder that name it (see tarvex_shared_test_binary);
# the test runs b on the suites its own sources declare.
function(tarvex_add_test)
  cmake_parse_arguments(T "WINDOWS;VULKAN" "NAME;COST;WORKING_DIRECTORY;BINARY"
                        "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(T_BINARY)
    tarvex_shared_test_binary(${T_BINARY} "${T_VULKAN}" "${T_SOURCES}" "${T_LIBS}")
    tarvex_suites_filter(filter ${T_BINARY} ${T_SOURCES})
    set(command ${T_BINARY} --gtest_filter=${filter})
  else()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    tarvex_batch_test_sources(${T_NAME} ${T_SOURCES})
    tarvex_reuse_test_pch(${T_NAME} "${T_VULKAN}")
    set(command ${T_NAME})
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${command} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  tarvex_test_time(${T_NAME} COST ${T_COST})
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  if(T_WINDOWS)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK display)
  endif()
endfunction()

# GoogleTest and the common standard headers (with VULKAN also Vulkan-Hpp)
# are parsed once for all tests. The header defines Vulkan-Hpp's
# dispatch as vk_common.h does; a test that reaches Vulkan-Hpp only through a
# library that does not say so defines it the same way, so that the header fits.
# A header GCC refuses (other definitions) would be parsed again in every unit
# without a word: the refusal fails the build instead.
function(tarvex_reuse_test_pch target vulkan)
  if(vulkan AND TARGET tarvex_test_vk_pch)
    target_precompile_headers(${target} REUSE_FROM tarvex_test_vk_pch)
    target_compile_definitions(${target} PRIVATE VULKAN_HPP_DISPATCH_LOADER_DYNAMIC=1)
  elseif(TARGET tarvex_test_pch)
    target_precompile_headers(${target} REUSE_FROM tarvex_test_pch)
  else()
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Werror=invalid-pch)
  endif()
endfunction()

# tarvex_shared_test_binary(b vulkan sources libs): one test binary for
# several tests of a folder that link the same libraries. Their sources are
# compiled as one unit (up to 16 files), which parses the heavy headers they
# share once: for the renderer's tests, most of each file's compile. So the
# files of one binary keep distinct names for their file-local helpers, and
# none sets the environment while the program starts (every test of the
# binary would run with it).
function(tarvex_shared_test_binary binary vulkan sources libs)
  list(SORT libs)
  if(NOT TARGET ${binary})
    add_executable(${binary})
    target_link_libraries(${binary} PRIVATE ${libs} GTest::gtest GTest::gtest_main Threads::Threads)
    tarvex_unity(${binary} 16)
    tarvex_reuse_test_pch(${binary} "${vulkan}")
    set_target_properties(${binary} PROPERTIES TARVEX_TEST_LIBS "${libs}" TARVEX_TEST_VULKAN "${vulkan}")
    # A deferred call reads its arguments when it runs: bind the name now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tarvex_add_partition_check [[${binary}]])")
  else()
    get_target_property(have_libs ${binary} TARVEX_TEST_LIBS)
    get_target_property(have_vulkan ${binary} TARVEX_TEST_VULKAN)
    if(NOT "${have_libs}" STREQUAL "${libs}" OR NOT "${have_vulkan}" STREQUAL "${vulkan}")
      message(FATAL_ERROR "${binary}: the tests sharing a binary link the same libraries "
                          "(${have_libs}) with the same headers")
    endif()
  endif()
  target_sources(${binary} PRIVATE ${sources})
  # Library sources a test builds into itself keep their own units.
  tarvex_batch_test_sources(${binary} ${sources})
endfunction()

# tarvex_suites_filter(out b sources...): the GoogleTest filter that selects
# the suites the sources declare (plain, typed and parameterised), each
# suite owned by one test of the shared binary b. The sources are read when
# configuring, so an edit to one configures again.
function(tarvex_suites_filter out binary)
  set(suites)
  foreach(src IN LISTS ARGN)
    get_filename_component(path ${src} ABSOLUTE)
    if(NOT path MATCHES "^${CMAKE_SOURCE_DIR}/tests/.*\\.(cpp|cc|cxx)$")
      continue()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(STRINGS ${path} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[A-Z_]+\\( *([A-Za-z0-9_]+).*" "\\1" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  if(NOT suites)
    message(FATAL_ERROR "${binary}: ${ARGN} declare no test suite")
  endif()
  get_target_property(owned ${binary} TARVEX_TEST_SUITES)
  set(patterns)
  foreach(suite IN LISTS suites)
    if(owned AND suite IN_LIST owned)
      message(FATAL_ERROR "${binary}: the suite ${suite} is declared by two of its tests")
    endif()
    list(APPEND patterns "${suite}.*" "${suite}/*" "*/${suite}.*" "*/${suite}/*")
  endforeach()
  set_property(TARGET ${binary} APPEND PROPERTY TARVEX_TEST_SUITES ${suites})
  string(JOIN ":" filter ${patterns})
  set_property(TARGET ${binary} APPEND PROPERTY TARVEX_TEST_FILTERS "${filter}")
  set(${out} ${filter} PARENT_SCOPE)
endfunction()

# Every test of a shared binary runs in exactly one of the tests that share
# it: a test whose suite no filter names would pass unseen.
function(tarvex_add_partition_check binary)
  get_target_property(filters ${binary} TARVEX_TEST_FILTERS)
  string(REPLACE ";" "|" filters "${filters}")
  add_test(NAME ${binary}_partition
           COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${binary}> "-DFILTERS=${filters}"
                   -P ${TARVEX_TEST_PARTITION_SCRIPT})
  set_tests_properties(${binary}_partition PROPERTIES LABELS unit)
  tarvex_test_time(${binary}_partition)
endfunction()
set(TARVEX_TEST_PARTITION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestPartition.cmake)

# tarvex_glob(var folder): the C++ sources of one folder (not recursive),
# so that several people can add files to a folder without editing its list.
function(tarvex_glob out folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.c ${folder}/*.S)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# tarvex_add_subdirs(a b ...): add the named subfolders that exist.
macro(tarvex_add_subdirs)
  foreach(_d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endmacro()

# tarvex_sanitize(target address|undefined): builds target's own sources
# under the sanitizer and links its runtime. A precompiled header made
# without the sanitizer does not fit such a target.
function(tarvex_sanitize target kind)
  target_compile_options(${target} PRIVATE -fsanitize=${kind} -fno-omit-frame-pointer)
  if(kind STREQUAL "undefined")
    target_compile_options(${target} PRIVATE -fno-sanitize-recover=undefined)
  endif()
  target_link_options(${target} PRIVATE -fsanitize=${kind})
  set_target_properties(${target} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
  # g++ names the sanitizer in a macro the code tests; clang 16 does not.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND kind MATCHES "^(address|thread)$")
    string(TOUPPER "${kind}" upper)
    target_compile_definitions(${target} PRIVATE __SANITIZE_${upper}__=1)
  endif()
endfunction()

# A leak-checked test on lavapipe that reads the lavapipe suppression list
# itself, so it also passes when run by hand.
function(tarvex_lavapipe_leak_suppressions target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/vulkan/lsan_lavapipe.cpp)
  target_compile_definitions(${target} PRIVATE
    TARVEX_LSAN_LAVAPIPE_SUPP="${CMAKE_SOURCE_DIR}/tests/video_core/renderer_vulkan/lsan_lavapipe.supp")
endfunction()

# tarvex_sanitized_objects(NAME n KIND address|undefined SOURCES ... [LIBS ...]
#                          [OPTIONS ...] [BATCH n]): library sources compiled
# once under a sanitizer, for every test binary that links them (LIBS give the
# include folders and definitions the sources need). Without a precompiled
# header each batch parses its heavy headers (Vulkan-Hpp) itself, so copies
# over them take larger batches (BATCH, default 8).
function(tarvex_sanitized_objects)
  cmake_parse_arguments(S "" "NAME;KIND;BATCH" "SOURCES;LIBS;OPTIONS" ${ARGN})
  if(NOT S_BATCH)
    set(S_BATCH 8)
  endif()
  add_library(${S_NAME} OBJECT ${S_SOURCES})
  target_link_libraries(${S_NAME} PUBLIC ${S_LIBS})
  target_compile_options(${S_NAME} PRIVATE ${S_OPTIONS})
  tarvex_sanitize(${S_NAME} ${S_KIND})
  tarvex_unity(${S_NAME} ${S_BATCH})
endfunction()

# tarvex_as_executable_code(target): an object library whose code goes into
# test executables is compiled as theirs is (-fPIE, not -fPIC), so that it
# shares their precompiled header.
function(tarvex_as_executable_code target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIE)
endfunction()

# tarvex_test_objects(NAME n SOURCES ... [LIBS ...]): test sources compiled
# once and linked into both a plain test binary and its sanitizer copy (the
# code under test is what the sanitizer must see; the test itself need not
# be compiled twice).
function(tarvex_test_objects)
  cmake_parse_arguments(O "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${O_NAME} OBJECT ${O_SOURCES})
  tarvex_as_executable_code(${O_NAME})
  tarvex_batch_test_sources(${O_NAME} ${O_SOURCES})
  target_link_libraries(${O_NAME} PUBLIC ${O_LIBS} GTest::gtest Threads::Threads)
  tarvex_reuse_test_pch(${O_NAME} FALSE)
endfunction()

# tarvex_unity(target [batch]): compiles target's sources as one unit per
# batch of `batch` files. The renderer's sources each parse and instantiate
# the same heavy headers (Vulkan-Hpp, the caches); batched, a cold build does
# that once a batch instead of once a file.
function(tarvex_unity target)
  set(batch 8)
  if(ARGC GREATER 1)
    set(batch ${ARGV1})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
endfunction()

# tarvex_batch_test_sources(target sources...): a test made of several
# test sources compiles them as one unit (up to 16 per unit): each source
# parsed GoogleTest, the fixtures and the code under test's headers and
# emitted the same inline code again. Test files of one target therefore keep
# distinct names for their file-local helpers. Library sources a test builds
# into itself keep their own units.
function(tarvex_batch_test_sources target)
  set(tests 0)
  foreach(src IN LISTS ARGN)
    get_filename_component(path ${src} ABSOLUTE)
    if(NOT path MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    elseif(path MATCHES "^${CMAKE_SOURCE_DIR}/tests/")
      math(EXPR tests "${tests} + 1")
    else()
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  if(tests GREATER 1)
    tarvex_unity(${target} 16)
  endif()
endfunction()

# tarvex_glsl_program(SOURCE src SPV out.spv HEADER out.h VAR name COMMENT text
#                     [FLAGS glslang arguments...] [DEPENDS files...] [VALIDATE env]):
# one GLSL program compiled once (glslangValidator -V) to out.spv, whose
# words then become the array `name` in out.h, as glslang's --vn writes it
# (cmake/SpirvHeader.cmake); compiling the source a second time for the
# header cost as much as the first. VALIDATE runs spirv-val for env on the
# module before the header is written.
set(TARVEX_SPIRV_HEADER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/SpirvHeader.cmake)
function(tarvex_glsl_program)
  cmake_parse_arguments(G "" "SOURCE;SPV;HEADER;VAR;COMMENT;VALIDATE" "FLAGS;DEPENDS" ${ARGN})
  find_program(TARVEX_GLSLANG NAMES glslangValidator REQUIRED)
  set(validate)
  if(G_VALIDATE)
    find_program(TARVEX_SPIRV_VAL spirv-val REQUIRED)
    set(validate COMMAND ${TARVEX_SPIRV_VAL} --target-env ${G_VALIDATE} ${G_SPV})
  endif()
  # The output folders are made here rather than by one more process a step.
  get_filename_component(spv_dir ${G_SPV} DIRECTORY)
  get_filename_component(header_dir ${G_HEADER} DIRECTORY)
  file(MAKE_DIRECTORY ${spv_dir} ${header_dir})
  add_custom_command(
    OUTPUT ${G_HEADER} ${G_SPV}
    COMMAND ${TARVEX_GLSLANG} -V ${G_FLAGS} -o ${G_SPV} ${G_SOURCE}
    ${validate}
    COMMAND ${CMAKE_COMMAND} -DSPV=${G_SPV} -DHEADER=${G_HEADER} -DVAR=${G_VAR}
            -P ${TARVEX_SPIRV_HEADER_SCRIPT}
    DEPENDS ${G_SOURCE} ${G_DEPENDS} ${TARVEX_SPIRV_HEADER_SCRIPT}
    COMMENT "${G_COMMENT}"
    VERBATIM)
endfunction()

# tarvex_host_program(LIBRARY SOURCE NAME VAR DESCRIPTION [glslang arguments...]):
# one GLSL program of a renderer part, embedded as words (array VAR) in the
# generated header "<folder>/NAME.h", <folder> the part's own, and kept as a
# .spv (its path left in TARVEX_PROGRAM_MODULE) for spirv-val in the tests.
# LIBRARY_programs, an interface library, gives its users the headers' folder
# and builds them first. GLSL includes name their folder from the source root,
# as C++ ones do; TARVEX_PROGRAM_INCLUDES lists the files a source includes.
function(tarvex_host_program LIBRARY SOURCE NAME VAR DESCRIPTION)
  get_filename_component(owner ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(out ${root}/${owner})
  tarvex_glsl_program(SOURCE ${SOURCE} SPV ${out}/${NAME}.spv HEADER ${out}/${NAME}.h VAR ${VAR}
    FLAGS --target-env vulkan1.3 --quiet -I${CMAKE_SOURCE_DIR} ${ARGN}
    DEPENDS ${TARVEX_PROGRAM_INCLUDES}
    COMMENT "Compiling the ${DESCRIPTION} program ${VAR}")
  if(NOT TARGET ${LIBRARY}_programs)
    add_library(${LIBRARY}_programs INTERFACE)
    target_include_directories(${LIBRARY}_programs INTERFACE ${root})
  endif()
  add_custom_target(${LIBRARY}_${NAME} DEPENDS ${out}/${NAME}.h ${out}/${NAME}.spv)
  add_dependencies(${LIBRARY}_programs ${LIBRARY}_${NAME})
  set(TARVEX_PROGRAM_MODULE ${out}/${NAME}.spv PARENT_SCOPE)
endfunction()

# tarvex_guest(SOURCE guest.c SO out.so [BOOT out.bin] NAME text
#              [INCLUDES folders...] [DEPENDS files...]): a guest program of ours,
# compiled freestanding as the console's loader expects a module (no C
# library, no stack protector, 4 KiB pages), and with BOOT its boot file,
# written by tarvex-bootwriter with the program's import names.
function(tarvex_guest)
  cmake_parse_arguments(G "" "SOURCE;SO;BOOT;NAME" "INCLUDES;DEPENDS" ${ARGN})
  list(TRANSFORM G_INCLUDES PREPEND -I)
  add_custom_command(
    OUTPUT ${G_SO}
    COMMAND ${CMAKE_C_COMPILER} -O2 -ffreestanding -fPIC -fno-plt -fno-stack-protector
            -fcf-protection=none -nostdlib -shared -Wl,-z,max-page-size=0x1000
            -Wl,--build-id=none ${G_INCLUDES} -o ${G_SO} ${G_SOURCE}
    DEPENDS ${G_SOURCE} ${G_DEPENDS}
    COMMENT "Compiling ${G_NAME}")
  if(G_BOOT)
    set(names ${CMAKE_SOURCE_DIR}/runtime/loader/import_names.txt)
    add_custom_command(
      OUTPUT ${G_BOOT}
      COMMAND tarvex-bootwriter elf ${G_SO} ${G_BOOT} --names ${names}
      DEPENDS tarvex-bootwriter ${G_SO} ${names}
      COMMENT "Writing the boot file of ${G_NAME}")
  endif()
endfunction()
