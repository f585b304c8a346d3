# Resources that the test executable carries.
peloris_add_resource(${target} CUSTOM 7001 ${CMAKE_CURRENT_SOURCE_DIR}/unit/data/resource_payload.bin)
peloris_add_resource(${target} CUSTOM 7002 ${CMAKE_CURRENT_SOURCE_DIR}/unit/data/resource_script.sh)
