# cmake -DSPV=module.spv -DHEADER=module.h -DVAR=NAME -P SpirvHeader.cmake
# Writes a SPIR-V module's words as the array NAME in a header, in the form
# glslangValidator's --vn gives (#pragma once, then `const uint32_t NAME[]`,
# eight words a line), so that a program is compiled once for both files.
# The header includes nothing: users include it inside their own namespaces
# and bring <cstdint> themselves.
foreach(arg SPV HEADER VAR)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "SpirvHeader.cmake: -D${arg}=... is missing")
  endif()
endforeach()

file(SIZE ${SPV} size)
math(EXPR tail "${size} % 4")
if(size EQUAL 0 OR NOT tail EQUAL 0)
  message(FATAL_ERROR "${SPV}: ${size} bytes is not a whole number of 32-bit words")
endif()
file(READ ${SPV} hex HEX)
# Each word as the host (little-endian) reads it.
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1," words "${hex}")
if(NOT words MATCHES "^0x07230203,")
  message(FATAL_ERROR "${SPV}: not a SPIR-V module (no magic number in its first word)")
endif()
string(REGEX REPLACE "((0x[0-9a-f]+,)(0x[0-9a-f]+,)(0x[0-9a-f]+,)(0x[0-9a-f]+,)(0x[0-9a-f]+,)(0x[0-9a-f]+,)(0x[0-9a-f]+,)(0x[0-9a-f]+,))"
       "\\1\n\t" words "${words}")
string(REGEX REPLACE ",\n?\t?$" "" words "${words}")
file(WRITE ${HEADER} "#pragma once\nconst uint32_t ${VAR}[] = {\n\t${words}\n};\n")
