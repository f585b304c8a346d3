# peloris_system_program(<target> [<exe name>])
#
# Makes <target> one of the system programs of ours (reg, wmic, dxdiag...):
# the binary is named <exe name> (default <target>.exe) and placed in
# ${CMAKE_BINARY_DIR}/system32, the folder that platform::InstallSystemPrograms
# copies into the prefix's C:\Windows\System32.  The target
# peloris_system_programs builds them all.
if(NOT TARGET peloris_system_programs)
  add_custom_target(peloris_system_programs)
endif()

function(peloris_system_program target)
  set(exe_name "${target}.exe")
  if(ARGC GREATER 1)
    set(exe_name "${ARGV1}")
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${exe_name}"
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/system32")
  add_dependencies(peloris_system_programs ${target})
endfunction()
