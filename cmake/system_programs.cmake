# peloris_system_program(<target> <resource id> [<exe name>])
#
# Makes <target> one of the system programs of ours (reg, wmic, dxdiag...):
# the binary is named <exe name> (default <target>.exe) and placed in
# ${CMAKE_BINARY_DIR}/system32.  The installer carries it, without its
# debug information, as the resource SYSPROG <resource id>, which
# platform::InstallSystemPrograms writes into the prefix's
# C:\Windows\System32 (platform/system_programs.cpp names each id).  The
# target peloris_system_programs builds them all.
#
# peloris_embed_system_programs(<target>) embeds every system program
# declared so far in <target> (call it after the tools are added).
if(NOT TARGET peloris_system_programs)
  add_custom_target(peloris_system_programs)
endif()

function(peloris_system_program target id)
  set(exe_name "${target}.exe")
  if(ARGC GREATER 2)
    set(exe_name "${ARGV2}")
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${exe_name}"
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/system32")
  add_dependencies(peloris_system_programs ${target})
  set_property(GLOBAL APPEND PROPERTY PELORIS_SYSTEM_PROGRAMS "${target}|${id}|${exe_name}")
endfunction()

function(peloris_embed_system_programs resource_target)
  get_property(programs GLOBAL PROPERTY PELORIS_SYSTEM_PROGRAMS)
  set(stripped_dir ${CMAKE_BINARY_DIR}/system_program_resources)
  set(outputs)
  foreach(entry ${programs})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 target)
    list(GET fields 1 id)
    list(GET fields 2 exe_name)
    set(out ${stripped_dir}/${exe_name})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${stripped_dir}
      COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:${target}> ${out}
      DEPENDS ${target}
      COMMENT "Stripping ${exe_name} for the installer's resources")
    list(APPEND outputs ${out})
    # (A dependency may name a target made later: the one below the loop.)
    peloris_add_resource(${resource_target} SYSPROG ${id} ${out} DEPENDS system_program_resources)
  endforeach()
  add_custom_target(system_program_resources DEPENDS ${outputs})
endfunction()
