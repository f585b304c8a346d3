# peloris_add_resource(<target> <type> <id> <file> [DEPENDS <producer target>])
#
# Embeds <file> in <target> as the resource <type>/<id>; the program finds it
# with platform::FindResource(type, id).  The bytes are pulled in with .incbin
# and a small registration object that runs before main.  When <file> is
# built (another target's output), name that target after DEPENDS: it is
# built first, and the resource object is rebuilt whenever the file changes.
function(peloris_add_resource target type id file)
  cmake_parse_arguments(PARSE_ARGV 4 arg "" "DEPENDS" "")
  string(MAKE_C_IDENTIFIER "${type}_${id}" sym)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/resources/${target}_${sym})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/resources)
  file(WRITE ${gen}.S
"    .section .rodata
    .balign 16
    .global peloris_res_${sym}_begin
    .global peloris_res_${sym}_end
peloris_res_${sym}_begin:
    .incbin \"${file}\"
peloris_res_${sym}_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
  file(WRITE ${gen}.cpp
"#include \"platform/resources.h\"
extern \"C\" const unsigned char peloris_res_${sym}_begin[];
extern \"C\" const unsigned char peloris_res_${sym}_end[];
namespace {
const bool registered = platform::RegisterResource(
    \"${type}\", ${id}, peloris_res_${sym}_begin,
    static_cast<size_t>(peloris_res_${sym}_end - peloris_res_${sym}_begin));
}
")
  set_source_files_properties(${gen}.S PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${gen}.S ${gen}.cpp)
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
endfunction()
